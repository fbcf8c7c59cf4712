// Log sinks for the device watchers: the shell logs through the system log, which GLib's
// structured log reaches (journald, or standard error without it).
#pragma once

#include "device_callbacks.h"

namespace bk::shell {

// Lines go out with the "bkshell" log domain at the given GLib level (G_LOG_LEVEL_INFO,
// G_LOG_LEVEL_MESSAGE, G_LOG_LEVEL_WARNING, ...).
[[nodiscard]] LogSink glib_log_sink(int level);

}  // namespace bk::shell
