/*
 * Drives the shell's main window from agent start through page load to shutdown. Agent readiness,
 * the delay after present and a failed agent start all lead to navigate_home, which loads the home
 * page once when its conditions hold. Timeouts and start errors replace the page with a failure
 * page, whose buttons come back as script messages and either load again or end the window.
 * Delayed work goes through while_alive, because timers can outlast the window, and the shut_down_
 * and failure_ flags stop callbacks that come too late. The page's other requests, such as the
 * projection window, shot sounds and opening addresses, arrive through platform_helper.
 */
#include "main_window.h"

#include <fmt/format.h>

#include "agent_inbox.h"
#include "desktop.h"
#include "failure_page.h"
#include "glib_tasks.h"
#include "helper_request.h"
#include "launch_request.h"
#include "open_dialogs.h"
#include "open_policy.h"
#include "page_script.h"
#include "port_holder.h"
#include "projection_window.h"
#include "resource_path.h"
#include "shell_log.h"
#include "web_view.h"

namespace bk::shell {

namespace {

constexpr const char* kHomeUrl = "http://localhost:11711/full.html";
// Used twice: as the wait between showing the window and the first load, and as the pause before
// an unreachable page is asked for again.
constexpr auto kLoadDelay = std::chrono::seconds(1);
constexpr auto kAgentErrorDelay = std::chrono::seconds(3);
// How long a page may take to load, and the agent to start, before the user is told.

// The agent inside this process serves the page: the default one or one on its port.
bool served_by_our_agent(const std::optional<std::string>& url) {
  if (!url) return true;
  for (const char* prefix : {"http://localhost:11711/", "http://127.0.0.1:11711/"}) {
    if (url->starts_with(prefix)) return true;
  }
  return false;
}

// The agent's HTTP server is not up yet: nothing listens on its port.
bool is_unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_IO_ERROR) {
    return error->code == G_IO_ERROR_CONNECTION_REFUSED ||
           error->code == G_IO_ERROR_HOST_UNREACHABLE ||
           error->code == G_IO_ERROR_NETWORK_UNREACHABLE;
  }
  return error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
}

std::string describe(const ScreenRect& r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.width, r.height); }

std::string package_text() { return fmt::format("{} ({})", BKSHELL_VERSION, BKSHELL_BUILD_NUMBER); }

std::string os_version_text() {
  char* name = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME);
  // GLib answers null when the system does not give its name. Otherwise the string belongs to the
  // caller and is freed once copied.
  std::string text = name != nullptr ? name : "Linux";
  g_free(name);
  return text;
}

int monitor_count() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr ? gdk_display_get_n_monitors(display) : 0;
}

}  // namespace

// Wraps a callback so that it does nothing once the window is gone. It holds a weak reference to
// alive_, so a waiting timer neither keeps the window alive nor calls into a destroyed one. The
// check is enough because the callbacks and the destructor run on the same thread.
template <class F>
auto MainWindow::while_alive(F f) {
  return [alive = std::weak_ptr<int>(alive_), f = std::move(f)] {
    if (alive.lock()) f();
  };
}

MainWindow::MainWindow(GtkApplication* app, ShellOptions options)
    : options_(std::move(options)), app_(app) {
  gun_adapter_hook_ = [] { shell_log("Bluetooth gun adapter not available"); };
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, "bkshell");
  gtk_window_set_default_size(window, 1280, 800);
  // The handlers read page_ when a message arrives, not now. It is set from this view just below,
  // before a page is loaded that could send one.
  WebKitWebView* view = create_web_view({
      {"agentConnection",
       [this](JSCValue* body) {
         if (auto json = script_value_as_json(body)) page_->bridge().handle(*json);
       }},
      {"platformHelper", [this](JSCValue* body) { platform_helper(body); }},
      {"shellPage", [this](JSCValue* body) { failure_page_message(body); }},
  });
  page_ = std::make_unique<PageWindow>(window, view, "?role=client");

  GdkRGBA dark_grey{0.2, 0.2, 0.2, 1.0};
  webkit_web_view_set_background_color(view, &dark_grey);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), this);

  if (!options_.ui_dir.empty()) shots_.load(std::filesystem::path(options_.ui_dir) / "sounds" / "shots" / "v4.wav");
  // The default end ignores its argument, which is true when the user asked for a retry that needs
  // a new process and false for quitting.
  end_hook_ = [this](bool) { close(); };
  set_ready_listener(while_alive([this] { agent_ready(); }));
  start_agent();
  // Limits the agent's start, not the page load, which navigate times separately. A page from
  // elsewhere does not depend on the agent, so no failure is shown for it here.
  run_after(options_.load_limit, while_alive([this] {
    if (agent_is_ready_ || agent_start_error_ || shut_down_ || !served_by_our_agent(options_.url)) return;
    show_failure(agent_start_timeout(options_.load_limit, data_folder(options_)));
  }));
}

// The signal handlers hold a plain pointer to this object, so they are disconnected while page_
// still gives access to the view and window. shut_down has no further effect if the window was
// already closed by the user.
MainWindow::~MainWindow() {
  set_ready_listener({});
  shut_down();
  g_signal_handlers_disconnect_by_data(page_->view(), this);
  g_signal_handlers_disconnect_by_data(page_->window(), this);
}

void MainWindow::start_agent() {
  AgentStart start;
  start.base_dir = options_.ui_dir;
  // The monitors are counted once, at the start; one plugged in later does not change the flag the
  // agent was given.
  start.flags = BKAGENT_FLAG_SHELL | (monitor_count() > 1 ? BKAGENT_FLAG_MULTIMON : 0u);
  start.package = package_text();
  start.data_path = options_.data_dir;
  start.os_version = os_version_text();
  start.context = page_->token();
  start.ready = &ready_from_agent;
  // The callback takes the start's result, so it checks alive_ itself: while_alive wraps callbacks
  // without arguments.
  agent_.start(std::move(start), [this, alive = std::weak_ptr<int>(alive_)](int result) {
    if (alive.lock()) agent_failed(result);
  });
}

// The error is kept even during shutdown. If the page was to come from this agent, the failure
// page replaces it, naming the holder of the port when the error points to a port. Otherwise the
// page loads as usual and is told three seconds later.
void MainWindow::agent_failed(int result) {
  agent_start_error_ = result;
  if (shut_down_) return;
  if (served_by_our_agent(options_.url)) {
    // Whatever answers on the agent's port now is not this window's agent.
    const auto port = port_of_start_error(result);
    show_failure(agent_start_failure(result, port ? find_port_holder(*port) : std::nullopt, data_folder(options_)));
    return;
  }
  // A page from elsewhere hears of it itself.
  run_after(kAgentErrorDelay, while_alive([this] { agent_error(); }));
  navigate_home();
}

void MainWindow::agent_ready() {
  agent_is_ready_ = true;
  navigate_home();
}

void MainWindow::present() {
  gtk_widget_show_all(GTK_WIDGET(page_->window()));
  gtk_window_present(page_->window());
  run_after(kLoadDelay, while_alive([this] {
    first_second_over_ = true;
    navigate_home();
  }));
}

// Called whenever one of the conditions may have changed; the call that finds them all met does
// the load. With the agent ready after 0.4 seconds, its call returns early and the one-second
// timer loads the page. With the agent ready after 3 seconds, the timer's call returns early and
// agent_ready loads it.
void MainWindow::navigate_home() {
  if (shut_down_ || failure_ || home_loaded_once_ || !first_second_over_) return;
  if (served_by_our_agent(options_.url) && !agent_is_ready_) return;
  home_loaded_once_ = true;
  navigate(options_.url.value_or(kHomeUrl));
}

// Starts a fresh load with its own time limit. The number captured by the timer ties it to this
// load: if the first load has 1, its failure page moves the count to 2 and a retry to 3, so a
// timer still holding 1 is ignored. Clearing failure_ lets the load callbacks treat the page as a
// normal one again.
void MainWindow::navigate(const std::string& url) {
  failure_.reset();
  current_url_ = url;
  const unsigned generation = ++load_generation_;
  load_url(page_->view(), url);
  run_after(options_.load_limit, while_alive([this, generation] { page_load_timed_out(generation); }));
}

// Loads again without a new generation, so all repeated attempts share the time limit begun by
// navigate. Once that limit shows the failure page, a retry still waiting stops here.
void MainWindow::retry_load() {
  if (shut_down_ || failure_) return;
  load_url(page_->view(), current_url_);
}

void MainWindow::page_load_timed_out(unsigned generation) {
  if (generation != load_generation_ || page_loaded_ || shut_down_ || failure_) return;
  webkit_web_view_stop_loading(page_->view());
  show_failure(page_load_timeout(current_url_, options_.load_limit, data_folder(options_)));
}

// failure_ must be set before the page is loaded, because on_load_changed uses it to tell the
// shell's own page from the agent's. Raising the generation cancels the timeout of the load being
// replaced.
void MainWindow::show_failure(const ShellFailure& failure) {
  failure_ = failure;
  ++load_generation_;
  shell_log(failure_log_line(failure));
  load_html(page_->view(), failure_page_html(failure));
  // The buttons' keys work without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(page_->view()));
}

void MainWindow::failure_page_message(JSCValue* body) {
  // The same channel is open to any page in the view, so messages count only while a failure is
  // recorded, and only as strings.
  if (!failure_ || body == nullptr || !jsc_value_is_string(body)) return;
  char* raw = jsc_value_to_string(body);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  // The prefix is six characters long, so "shown:abc" logs "abc". It is a report from the page,
  // not a button.
  if (text.starts_with("shown:")) {
    shell_log(fmt::format("Failure page shown: {}", text.substr(6)));
    return;
  }
  const auto action = decode_failure_action(text);
  if (!action) return;
  shell_log(fmt::format("Failure page: {}", text));
  switch (*action) {
    case FailureAction::Quit:
      end_hook_(false);
      break;
    case FailureAction::Retry:
      // The agent starts once per process: a new start needs a new process.
      if (agent_start_error_ || !agent_is_ready_) {
        end_hook_(true);
      } else {
        navigate(current_url_);
      }
      break;
    case FailureAction::UseRunningAgent:
      // Goes straight to navigate, since navigate_home would refuse: this window's own agent never
      // became ready.
      navigate(kHomeUrl);
      break;
  }
}

// Returning TRUE tells WebKit the failure is handled, so its own error page does not appear while
// the next attempt waits. FALSE leaves other errors to WebKit. This repeats once a second until
// the server answers or the limit set in navigate runs out.
gboolean MainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                    gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  shell_log(fmt::format("Page load failed: {}: {} {} {}", uri != nullptr ? uri : "",
                        error != nullptr ? g_quark_to_string(error->domain) : "", error != nullptr ? error->code : 0,
                        error != nullptr ? error->message : ""));
  // Only a page that could not be reached at all is asked for again.
  if (event != WEBKIT_LOAD_STARTED || !is_unreachable(error)) return FALSE;
  run_after(kLoadDelay, window->while_alive([window] { window->retry_load(); }));
  return TRUE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) window->page_loaded_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  window->page_loaded_ = true;
  // The shell's own page has no bk object to tell anything.
  if (window->failure_) return;
  // Each finished load gets the window's position again, because a new document knows nothing of
  // what an earlier one was told.
  window->set_client_window();
  if (window->agent_error_pending_) window->agent_error();
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Configure events also come without a change that matters, so moves_ decides which ones are
  // passed to the page. Returning FALSE lets GTK go on handling the event.
  if (window->moves_.moved(*event)) window->set_client_window();
  return FALSE;
}

void MainWindow::set_client_window() {
  const auto placement = window_placement(page_->window());
  if (!placement) return;
  const std::string script = client_window_script(page_frame(placement->frame, placement->display));
  page_->evaluate(script);
  shell_log(fmt::format("setClientWindow [main]: {}; frm={}, screen={}, full={}", script,
                        describe(placement->frame), placement->display ? describe(*placement->display) : "none",
                        gtk_window_is_maximized(page_->window()) ? 1 : 0));
}

// A page still loading hears of the failure as soon as it is there.
void MainWindow::agent_error() {
  if (failure_) return;
  // Assigned in both cases: before the page is loaded it asks on_load_changed to call again, and
  // that later call clears it, so the script is not repeated on the next load.
  agent_error_pending_ = !page_loaded_;
  if (page_loaded_) page_->evaluate(std::string(kInternalErrorScript));
}

bool MainWindow::send_to_agent(const std::string& request_json) {
  if (page_->bridge().connection() == 0) {
    shell_log("No agent connection!");
    return false;
  }
  // The text is wrapped as a JSON string value, not parsed into an object. Connection 0 means the
  // page has not connected yet, and the request is dropped, not queued.
  page_->bridge().handle(nlohmann::json(request_json));
  return true;
}

void MainWindow::platform_helper(JSCValue* body) {
  if (body == nullptr || !jsc_value_is_string(body)) return;
  char* raw = jsc_value_to_string(body);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  shell_log(fmt::format("platformHelper command: {}", text));
  // Each request type picks its branch at compile time. A type without a branch does nothing
  // beyond the log line above.
  std::visit(
      [this](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, ToProjection>) {
          if (projection_) projection_->bridge().incoming(request.message, true);
        } else if constexpr (std::is_same_v<T, GunAdapterSearch>) {
          gun_adapter_hook_();
        } else if constexpr (std::is_same_v<T, ShowProjection>) {
          show_projection_window();
        } else if constexpr (std::is_same_v<T, PlayShot>) {
          shots_.play();
        } else if constexpr (std::is_same_v<T, SetShotSound>) {
          set_shot_sound(request.name);
        } else if constexpr (std::is_same_v<T, OpenUrl>) {
          open_url(request.url);
        }
      },
      decode_helper_request(text));
}

void MainWindow::set_shot_sound(const std::string& name) {
  // A refused name leaves the sound loaded before in place, since load is not reached.
  const auto file = resource_inside(options_.ui_dir, name);
  if (!file || options_.ui_dir.empty()) {
    shell_log(fmt::format("Shot sound refused: {}", name));
    return;
  }
  shots_.load(*file);
}

void MainWindow::open_url(const std::string& url) {
  // The data folder and, when there is one, the downloads folder are given to the check. What gets
  // opened is the address the check returns, not the text the page sent.
  std::vector<std::filesystem::path> folders{data_folder(options_)};
  if (auto downloads = downloads_folder()) folders.push_back(*downloads);
  const auto verdict = check_open_url(url, folders);
  if (!verdict) {
    shell_log(fmt::format("Not opened: {}: {}", url, verdict.error()));
    return;
  }
  open_with_desktop(*verdict);
}

void MainWindow::show_projection_window() {
  GdkDisplay* display = gdk_display_get_default();
  const int screens = monitor_count();
  shell_log(fmt::format("Number of screens: {}", screens));
  // One projection window at a time: asking again while it is open changes nothing.
  if (screens < 2 || projection_ || shut_down_) return;
  for (int i = 0; i < screens; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Skips the monitor at the desktop's origin. With one at 0,0 and another at 1920,0, the second
    // is taken. If every monitor reports 0,0, as mirrored ones can, no window opens.
    if (area.x == 0 && area.y == 0) continue;
    shell_log(fmt::format("screenRect={}", describe(ScreenRect{area.x, area.y, area.width, area.height})));
    // Both steps are guarded separately, because the main window may go between the projection's
    // closing signal and the queued reset.
    projection_ = std::make_unique<ProjectionWindow>(app_, monitor, i, while_alive([this] {
      // Destroyed from its own signal: let the signal return first.
      run_on_main(while_alive([this] { projection_.reset(); }));
    }));
    return;
  }
}

void MainWindow::open_request(const std::string& uri) {
  shell_log(fmt::format("Application open URL: {}", uri));
  std::visit(
      [this](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, OpenProjection>) {
          show_projection_window();
        } else if constexpr (std::is_same_v<T, OpenDocument>) {
          shell_log(fmt::format("Open external {}", request.path));
          bkagent_external_command("open", "file", request.path.c_str());
        } else if constexpr (std::is_same_v<T, ImportResource>) {
          shell_log(fmt::format("importResource: {} to {}", request.path, g_get_user_data_dir()));
        }
      },
      classify_launch_request(uri));
}

gboolean MainWindow::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  std::string accepted;
  for (auto* type = types; type != nullptr && *type != nullptr; ++type) accepted += std::string(accepted.empty() ? "" : ",") + *type;
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  shell_log(fmt::format("OpenPanel {}, {}", accepted, multiple ? 1 : 0));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, window->page_->window(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // The dialog answers after this function has returned, so the request is kept alive by this
  // reference. The response handler releases both it and the dialog.
  g_object_ref(request);
  track_dialog(GTK_NATIVE_DIALOG(dialog));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* chooser_request = static_cast<WebKitFileChooserRequest*>(data);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       std::vector<const gchar*> names;
                       for (GSList* f = files; f != nullptr; f = f->next) names.push_back(static_cast<gchar*>(f->data));
                       // WebKit expects a null-terminated array. The names point into the file
                       // list, so the list is freed only after the selection has been handed over.
                       names.push_back(nullptr);
                       webkit_file_chooser_request_select_files(chooser_request, names.data());
                       g_slist_free_full(files, g_free);
                     } else {
                       webkit_file_chooser_request_cancel(chooser_request);
                     }
                     g_object_unref(chooser_request);
                     g_object_unref(d);
                   }),
                   request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // TRUE tells WebKit that the request will be answered here, so it does not show its own chooser.
  return TRUE;
}

gboolean MainWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  // Hidden first, because closing the agent joins its thread and the user would otherwise look at
  // a frozen window meanwhile.
  gtk_widget_hide(widget);
  static_cast<MainWindow*>(self)->shut_down();
  return FALSE;  // the window goes; the application ends with its last window
}

// Ends the session from code instead of the close button. Open dialogs go first, and the window is
// hidden but not destroyed here.
void MainWindow::end() {
  close_open_dialogs();
  gtk_widget_hide(GTK_WIDGET(page_->window()));
  shut_down();
}

// Reached from the close button, end and the destructor, so only the first call does the work. The
// flag is set before anything is torn down, which makes late timers and load callbacks return
// early. The projection window and the page's connection go before the agent they talk to is
// closed.
void MainWindow::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  projection_.reset();
  page_->disconnect();
  agent_.close();
}

}  // namespace bk::shell
