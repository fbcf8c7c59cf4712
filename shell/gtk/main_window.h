// The main window: the user interface served by the agent, the agent itself (started
// with the window, closed with it), the page's desktop requests, the projection window on
// a second display, and the shell's own page when the agent's page cannot show.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "agent_runner.h"
#include "page_window.h"
#include "shell_failure.h"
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

  // Ends the program at once, whatever is open: the projection window, the page's agent
  // connection, then the agent (which closes its heads). The caller quits the application.
  void end();
  // Runs when the user chooses on a failure page to quit (false) or to start the program
  // again (true, for an agent that could not start: one process starts one agent).
  void set_end_hook(std::function<void(bool restart)> hook) { end_hook_ = std::move(hook); }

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
  void agent_failed(int result);
  void agent_ready();
  // Loads the main page once its first second has passed and, for a page the agent
  // serves, once the agent is ready: never another agent's page by mistake.
  void navigate_home();
  void navigate(const std::string& url);
  void retry_load();
  void page_load_timed_out(unsigned generation);
  void show_failure(const ShellFailure& failure);
  void failure_page_message(JSCValue* body);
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
  std::function<void(bool restart)> end_hook_;
  WindowMoves moves_;
  bool shut_down_ = false;
  bool page_loaded_ = false;
  bool agent_error_pending_ = false;
  bool first_second_over_ = false;
  bool agent_is_ready_ = false;
  bool home_loaded_once_ = false;
  std::optional<int> agent_start_error_;
  std::optional<ShellFailure> failure_;  // the failure page on show
  std::string current_url_;
  unsigned load_generation_ = 0;  // a load's time-out counts only for its own load
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bk::shell
