// The libudev side of the USB watch: a monitor on whole USB devices, watched from the
// GLib main context, feeding a HeadWatcher. Devices present when it is armed count as
// added, so a head plugged in before start-up is reported too.
#pragma once

#include <glib.h>

#include <string>

#include "device_callbacks.h"
#include "head_watcher.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace bk::shell {

class UdevMonitor {
 public:
  UdevMonitor(HeadWatcher& watcher, LogSink log);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  // Starts watching on the thread-default main context; false (with the reason logged)
  // when udev cannot be reached. Arming twice does nothing more.
  bool arm();

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  void receive();
  void report_present_devices();

  HeadWatcher& watcher_;
  LogSink log_;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  GSource* watch_ = nullptr;
};

// What udev knows about one device: its name and ids, read from the sysattrs while the
// device is there, else from the properties udev carries with the event (all a removal
// still has).
[[nodiscard]] UsbDevice describe_usb_device(struct udev_device* device);

}  // namespace bk::shell
