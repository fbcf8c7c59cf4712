// Scheduling for the threads that must keep time on a busy machine: the streaming timer
// (real-time, asked of RealtimeKit as PulseAudio does, since a desktop program holds no
// right to it itself) and the threads that carry frames and shots between a head and
// the clients (a higher priority: a lower nice value). A thread that gets neither runs
// as before; the log says which it got.
#pragma once

#include <string>
#include <string_view>

namespace bk::platform {

enum class Priority { RealTime, Raised, Unchanged };

struct PriorityOutcome {
  Priority priority = Priority::Unchanged;
  std::string how;  // what was asked of whom, or why nothing could be had
};

// The nice value asked for threads that relay frames and shots (and for the timer when
// no real-time priority can be had).
inline constexpr int kRaisedNice = -10;
// The real-time priority asked of RealtimeKit for the timer (SCHED_RR, low among
// real-time threads, as audio servers ask).
inline constexpr int kRealTimePriority = 5;

// The calling thread: real-time through RealtimeKit when real_time and RealtimeKit is on
// the system bus, else a lower nice value (set directly, or through RealtimeKit when the
// process may not). Threads it starts afterwards begin at the ordinary priority. name:
// the thread's role, for the log.
PriorityOutcome raise_thread_priority(std::string_view name, bool real_time);

}  // namespace bk::platform
