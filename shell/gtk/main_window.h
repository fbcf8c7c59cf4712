// The main window: the user interface served by the agent, the agent itself (started
// with the window, closed with it), the page's desktop requests, and the projection
// window on a second display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "agent_runner.h"
#include "page_window.h"
#include "shell_options.h"
#include "shot_players.h"
#include "window_moves.h"

namespace bk::shell {

class ProjectionWindow;

class MainWindow {
 public:
  MainWindow(GtkApplication* app, ShellOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void present();
  // Closes the window as the user would; the agent and the program end with it.
  void close() {
    if (!shut_down_) gtk_window_close(page_->window());
  }

  // For the device watchers: sends a JSON request to the agent from the main page's
  // connection; false (and a log line) while the page is not connected.
  bool send_to_agent(const std::string& request_json);
  // Runs on the page's "!ble" request; by default it only logs that there is no adapter.
  void set_gun_adapter_hook(std::function<void()> hook) { gun_adapter_hook_ = std::move(hook); }

  // An address or file the desktop asked the shell to open.
  void open_request(const std::string& uri);
  void show_projection_window();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);

  void start_agent();
  void navigate_home();
  void set_client_window();
  void agent_error();
  void platform_helper(JSCValue* body);
  void set_shot_sound(const std::string& name);
  void open_url(const std::string& url);
  void shut_down();
  template <class F>
  auto while_alive(F f);

  ShellOptions options_;
  GtkApplication* app_;
  std::unique_ptr<PageWindow> page_;
  ShotPlayers shots_;
  std::unique_ptr<ProjectionWindow> projection_;
  AgentRunner agent_;
  std::function<void()> gun_adapter_hook_;
  WindowMoves moves_;
  bool shut_down_ = false;
  bool page_loaded_ = false;
  bool agent_error_pending_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bk::shell
