// Turns USB attach and detach reports into "simstate" requests for the agent: only
// heads count, and each request leaves one second after its event, so that the agent's
// own search sees the port settled.
#pragma once

#include <optional>
#include <string>

#include "device_callbacks.h"

namespace bk::shell {

// What the platform can tell about one USB device.
struct UsbDevice {
  std::string handle;                  // where the device sits (its sysfs path), for the log
  std::string name;                    // empty when it cannot be read
  std::optional<std::string> vid_pid;  // none when the ids cannot be read
};

class HeadWatcher {
 public:
  static constexpr std::chrono::milliseconds kRequestDelay{1000};

  HeadWatcher(Scheduler scheduler, RequestSink send, LogSink log);

  void device_added(const UsbDevice& device);
  void device_removed(const UsbDevice& device);

 private:
  void report(const UsbDevice& device, bool connected);

  Scheduler scheduler_;
  RequestSink send_;
  LogSink log_;
};

}  // namespace bk::shell
