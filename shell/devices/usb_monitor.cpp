/*
 * Wires timers, watcher and udev source together; each needs the one before it, so the members'
 * order matters.
 */
#include "usb_monitor.h"

#include "glib_log.h"

namespace bk::shell {

UsbMonitor::UsbMonitor(RequestSink send, LogSink log)
    : timers_(),
      watcher_(timers_.scheduler(), std::move(send), log ? log : glib_log_sink(G_LOG_LEVEL_INFO)),
      udev_(watcher_, log ? log : glib_log_sink(G_LOG_LEVEL_WARNING)) {}

bool UsbMonitor::start() { return udev_.arm(); }

}  // namespace bk::shell
