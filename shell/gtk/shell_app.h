// The GTK application: one main window per process, started on activation or when the
// desktop hands it addresses or files to open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "gun_adapter.h"
#include "main_window.h"
#include "shell_options.h"
#include "usb_monitor.h"

namespace bk::shell {

class ShellApp {
 public:
  ShellApp();
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  int run(int argc, char** argv);
  // The main window once the application is active.
  MainWindow* main_window() { return main_.get(); }
  // The command line to start again with, when the user chose to retry an agent that
  // could not start; empty otherwise.
  const std::vector<std::string>& restart_command() const { return restart_command_; }

 private:
  static gint on_local_options(GApplication*, GVariantDict* options, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static void on_open(GApplication*, GFile** files, gint count, gchar* hint, gpointer self);
  static gboolean on_stop_signal(gpointer self);
  static void on_query_end(GtkApplication*, gpointer self);
  // Closes the dialogs, the windows and the agent, then quits; nothing waits on the user.
  void stop();
  MainWindow& ensure_main_window();
  // Heads on USB and the Bluetooth gun adapter, once the main window is there.
  void start_device_watchers();

  GtkApplication* app_;
  std::vector<std::string> command_line_;
  std::vector<std::string> restart_command_;
  ShellOptions options_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<bk::shell::UsbMonitor> usb_;
  std::unique_ptr<bk::shell::GunAdapter> gun_;
};

}  // namespace bk::shell
