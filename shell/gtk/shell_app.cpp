/*
 * Runs the application from the command line to the quit. Local options fill options_ before an
 * activation or an open request creates the main window, and the device watchers start right after
 * it. Stop signals, the end of the session and the window's end hook all meet in stop(). A restart
 * is only recorded here as a command line, to be read through restart_command().
 */
#include "shell_app.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "bkagent.h"
#include "open_dialogs.h"
#include "shell_log.h"

namespace bk::shell {

namespace {

constexpr const char* kApplicationId = "com.brask.bkshell";

// File-name options come as byte strings, the others as strings.
std::optional<std::string> text_option(GVariantDict* options, const char* name, bool file_name) {
  const char* value = nullptr;
  // The & in both formats borrows the text from the dictionary, so nothing is freed here and the
  // caller gets a copy.
  if (!g_variant_dict_lookup(options, name, file_name ? "^&ay" : "&s", &value) || value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

ShellApp::ShellApp()
    : app_(gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN)) {
  // The entries name no variables to fill, so GLib puts the parsed values into the dictionary that
  // on_local_options reads. The null entry ends the list.
  static const GOptionEntry entries[] = {
      {"ui", 0, 0, G_OPTION_ARG_FILENAME, nullptr,
       "Folder of the user-interface files the agent serves (default: share/bkagent/ui beside "
       "the program, else the build tree's ui)",
       "DIR"},
      {"data", 0, 0, G_OPTION_ARG_FILENAME, nullptr,
       "The agent's data folder (default: $XDG_DATA_HOME/brask/bkv5)", "DIR"},
      {"url", 0, 0, G_OPTION_ARG_STRING, nullptr,
       "Page for the main window instead of http://localhost:11711/full.html", "URL"},
      {"load-timeout", 0, 0, G_OPTION_ARG_INT, nullptr,
       "Seconds the agent and then the page get to come up before the window says what went "
       "wrong (default 60)",
       "SECONDS"},
      {"version", 0, 0, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_application_add_main_option_entries(G_APPLICATION(app_), entries);
  g_application_set_option_context_parameter_string(G_APPLICATION(app_), "[brask5:URL|tolva:URL|FILE.bk5…]");
  g_application_set_option_context_summary(
      G_APPLICATION(app_),
      "The desktop shell of the laser clay-shooting simulator: runs the agent and shows its "
      "user interface.");
  g_signal_connect(app_, "handle-local-options", G_CALLBACK(on_local_options), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  // A session manager's logout ends the program like a stop signal.
  g_object_set(app_, "register-session", TRUE, nullptr);
  // GTK emits this only for an application registered with the session manager, hence the property
  // set above.
  g_signal_connect(app_, "query-end", G_CALLBACK(on_query_end), this);
}

ShellApp::~ShellApp() {
  // The watchers go before the main window, because the gun adapter's callback sends through it;
  // the application goes last.
  gun_.reset();
  usb_.reset();
  main_.reset();
  g_object_unref(app_);
}

int ShellApp::run(int argc, char** argv) {
  // Copied whole, program name included, before GLib parses the arguments, so a restart can repeat
  // the same command.
  command_line_.assign(argv, argv + argc);
  // SIGHUP: the terminal or session the shell was started from has gone.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, this);
  return g_application_run(G_APPLICATION(app_), argc, argv);
}

gint ShellApp::on_local_options(GApplication*, GVariantDict* options, gpointer self) {
  auto* shell = static_cast<ShellApp*>(self);
  if (g_variant_dict_contains(options, "version")) {
    std::printf("bkshell %s\n", BKSHELL_VERSION);
    // A result of zero or more ends run() with that exit status, before any window is created.
    return 0;
  }
  shell->options_.ui_dir = text_option(options, "ui", true).value_or(default_ui_folder());
  shell->options_.data_dir = text_option(options, "data", true);
  shell->options_.url = text_option(options, "url", false);
  // A missing, zero or negative value keeps the default of 60 seconds; 90 makes it 90.
  if (gint seconds = 0; g_variant_dict_lookup(options, "load-timeout", "i", &seconds) && seconds > 0) {
    shell->options_.load_limit = std::chrono::seconds(seconds);
  }
  if (shell->options_.ui_dir.empty()) shell_log("No user-interface folder found; give one with --ui");
  return -1;  // go on with the default handling
}

// Creates the main window on the first call and returns the same one afterwards. Activation and
// opening both come through here, since either can be the first to reach the process.
MainWindow& ShellApp::ensure_main_window() {
  if (!main_) {
    gtk_window_set_default_icon_name(kApplicationId);
    main_ = std::make_unique<MainWindow>(app_, options_);
    // Capturing this is sound because main_ belongs to this object. The command is stored before
    // stop() so that it is ready when run() returns.
    main_->set_end_hook([this](bool restart) {
      if (restart) restart_command_ = command_line_;
      stop();
    });
    main_->present();
    start_device_watchers();
  }
  return *main_;
}

void ShellApp::start_device_watchers() {
  usb_ = std::make_unique<bk::shell::UsbMonitor>(
      [](std::uint32_t connection, const std::string& request) {
        // USB requests name their own connection and go straight to the agent, while gun events
        // below pass through the main window.
        bkagent_send_request(connection, request.c_str());
      });
  if (!usb_->start()) shell_log("USB monitor not available: heads plugged in are not announced");
  // Motion and button events go to the agent from the page's own connection, as the
  // page's "gm" commands would.
  gun_ = std::make_unique<bk::shell::GunAdapter>([this](const std::string& gm) {
    if (main_) main_->send_to_agent(gm);
  });
  // Installed last, as the hook uses gun_ without testing it.
  main_->set_gun_adapter_hook([this] { gun_->start_search(); });
}

void ShellApp::on_activate(GApplication*, gpointer self) { static_cast<ShellApp*>(self)->ensure_main_window(); }

void ShellApp::on_open(GApplication*, GFile** files, gint count, gchar*, gpointer self) {
  MainWindow& window = static_cast<ShellApp*>(self)->ensure_main_window();
  for (gint i = 0; i < count; ++i) {
    // The URI is newly allocated for this call; g_free accepts null, so it needs no test.
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) window.open_request(uri);
    g_free(uri);
  }
}

// GLib calls this from the main loop and not from inside the signal handler, so logging and GTK
// calls are allowed.
gboolean ShellApp::on_stop_signal(gpointer self) {
  shell_log("Stop signal: closing");
  static_cast<ShellApp*>(self)->stop();
  // Keeps the source, so a repeated signal comes here again instead of falling back to the default
  // action, which could kill the process in the middle of closing.
  return G_SOURCE_CONTINUE;
}

void ShellApp::on_query_end(GtkApplication*, gpointer self) {
  shell_log("Session ends: closing");
  static_cast<ShellApp*>(self)->stop();
}

// Not through the main window's close: a modal dialog's grab would swallow that.
void ShellApp::stop() {
  // Dialogs come first so that their response handlers run while the window and its page still
  // exist. The quit only asks the main loop to end; run() returns once control is back there.
  close_open_dialogs();
  if (main_) main_->end();
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace bk::shell
