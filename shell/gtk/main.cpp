// bkshell: the desktop shell. Runs the agent in this process and shows its user
// interface in a GTK window, bridging what the page cannot do itself.
#include <gst/gst.h>

#include "shell_app.h"

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  bk::shell::ShellApp shell;
  return shell.run(argc, argv);
}
