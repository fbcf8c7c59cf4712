#include "head_watcher.h"

#include <fmt/format.h>

#include "simstate_request.h"
#include "usb_ids.h"

namespace bk::shell {

HeadWatcher::HeadWatcher(Scheduler scheduler, RequestSink send, LogSink log)
    : scheduler_(std::move(scheduler)), send_(std::move(send)), log_(std::move(log)) {}

void HeadWatcher::device_added(const UsbDevice& device) {
  if (log_) {
    log_(fmt::format("deviceAdded [{}]: {} ({})", device.handle, device.name,
                     device.vid_pid.value_or("-")));
  }
  report(device, true);
}

void HeadWatcher::device_removed(const UsbDevice& device) { report(device, false); }

void HeadWatcher::report(const UsbDevice& device, bool connected) {
  if (!device.vid_pid || !is_head_vid_pid(*device.vid_pid)) return;
  // The text is built now, so a later change of mind cannot alter what this event says.
  scheduler_(kRequestDelay, [send = send_, request = simstate_request(connected)] {
    // Connection 0: the request comes from no client, and the agent broadcasts its answer.
    if (send) send(0, request);
  });
}

}  // namespace bk::shell
