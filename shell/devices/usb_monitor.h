// The shell's USB watch in one object: heads plugged in or pulled out become "simstate"
// requests to the agent one second later. Lives on the thread-default GLib main context.
#pragma once

#include "device_callbacks.h"
#include "glib_timers.h"
#include "head_watcher.h"
#include "udev_monitor.h"

namespace bk::shell {

class UsbMonitor {
 public:
  // log: none for the system log.
  explicit UsbMonitor(RequestSink send, LogSink log = {});

  // Arms the watch (heads already present are reported as plugged); false when udev
  // is out of reach, which leaves the shell without the notices and nothing else.
  bool start();

 private:
  GlibTimers timers_;
  HeadWatcher watcher_;
  UdevMonitor udev_;
};

}  // namespace bk::shell
