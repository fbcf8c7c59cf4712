// A window's web view as the bridge sees it: scripts evaluated in the page, the window
// closed or measured, and the save dialog.
#pragma once

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge_host.h"

namespace bk::shell {

class WebPage : public PageHost {
 public:
  WebPage(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

  void evaluate(const std::string& script, ScriptDone done) override;
  void close_window() override;
  std::optional<Placement> placement() override;
  void choose_save_file(std::function<void(const SaveOutcome&)> done) override;

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
};

// The window's frame (decorations included) in global coordinates and its display.
std::optional<PageHost::Placement> window_placement(GtkWindow* window);

}  // namespace bk::shell
