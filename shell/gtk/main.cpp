// bkshell: the desktop shell. Runs the agent in this process and shows its user
// interface in a GTK window, bridging what the page cannot do itself.
#include <unistd.h>

#include <string>
#include <vector>

#include <gst/gst.h>

#include "shell_app.h"
#include "shell_log.h"

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  std::vector<std::string> again;
  int status = 0;
  {
    bk::shell::ShellApp shell;
    status = shell.run(argc, argv);
    again = shell.restart_command();
  }
  if (again.empty()) return status;
  // Everything of this run is closed: the same program starts over in this process.
  std::vector<char*> args;
  for (auto& arg : again) args.push_back(arg.data());
  args.push_back(nullptr);
  bk::shell::shell_log("Starting again");
  execv("/proc/self/exe", args.data());
  bk::shell::shell_log("Could not start again");
  return 1;
}
