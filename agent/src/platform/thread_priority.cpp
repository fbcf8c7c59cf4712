#include "platform/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/realtime_kit.h"
#include "platform/sockets.h"

namespace bk::platform {
namespace {

constexpr std::string_view kModule = "platform::priority";

PriorityOutcome raise_nice(pid_t thread) {
  // Per thread: on Linux PRIO_PROCESS with a thread id names that thread only.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kRaisedNice) == 0) {
    return {Priority::Raised, fmt::format("nice {}", kRaisedNice)};
  }
  const std::string refused = net::error_text(errno);
  if (auto brokered = realtime_kit::make_high_priority(thread, kRaisedNice)) {
    return {Priority::Raised, fmt::format("nice {} from RealtimeKit", kRaisedNice)};
  } else {
    return {Priority::Unchanged,
            fmt::format("nice {} refused ({}); RealtimeKit: {}", kRaisedNice, refused, brokered.error())};
  }
}

}  // namespace

PriorityOutcome raise_thread_priority(std::string_view name, bool real_time) {
  const pid_t thread = ::gettid();
  // Threads this one starts later (device workers, long jobs) begin at the ordinary
  // priority, not at the raised one they would inherit.
  const sched_param ordinary{};
  if (::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) != 0) {
    log::debug(kModule, "Thread {}: SCHED_RESET_ON_FORK refused: {}", thread, net::error_text(errno));
  }
  PriorityOutcome outcome;
  std::string realtime_refused;
  if (real_time) {
    if (auto granted = realtime_kit::make_realtime(thread, kRealTimePriority)) {
      outcome = {Priority::RealTime, fmt::format("real-time priority {} from RealtimeKit", kRealTimePriority)};
    } else {
      realtime_refused = "; no real-time priority: " + granted.error();
    }
  }
  if (outcome.priority != Priority::RealTime) outcome = raise_nice(thread);
  outcome.how += realtime_refused;
  log::info(kModule, "Thread {} ({}): {}", thread, name, outcome.how);
  return outcome;
}

}  // namespace bk::platform
