// RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus): the desktop's broker of
// real-time and high priorities for unprivileged programs. Each call is one short,
// bounded D-Bus call; an error text when the service is absent or refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>

namespace bk::platform::realtime_kit {

// SCHED_RR at priority for thread (a kernel thread id) of this process. Sets this
// process's RLIMIT_RTTIME to the service's limit first, which the service requires.
[[nodiscard]] std::expected<void, std::string> make_realtime(pid_t thread, std::uint32_t priority);
// A nice value for thread (the service's floor applies).
[[nodiscard]] std::expected<void, std::string> make_high_priority(pid_t thread, int nice);

}  // namespace bk::platform::realtime_kit
