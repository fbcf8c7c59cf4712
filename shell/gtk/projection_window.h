// The projection window: borderless and full screen on a second display, showing the
// user interface in projection role with a bridge of its own.
#pragma once

#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "page_window.h"
#include "window_moves.h"

namespace bk::shell {

class ProjectionWindow {
 public:
  // closed runs when the window has been closed (this object may then be deleted).
  ProjectionWindow(GtkApplication* app, GdkMonitor* monitor, int monitor_index,
                   std::function<void()> closed);
  ~ProjectionWindow();
  ProjectionWindow(const ProjectionWindow&) = delete;
  ProjectionWindow& operator=(const ProjectionWindow&) = delete;

  AgentBridge& bridge() { return page_->bridge(); }

 private:
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void set_client_window();

  std::unique_ptr<PageWindow> page_;
  std::function<void()> closed_;
  bool destroyed_ = false;
  WindowMoves moves_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bk::shell
