// PlayTimer: a head's streaming timer. Posts play events at absolute deadlines from one
// thread of its own, started with the first deadline and stopped and joined with the
// timer, so a stream's lateness never adds up from frame to frame. On the steady clock
// the thread waits on a timerfd set to the next deadline (and an eventfd for new
// deadlines and the stop), at real-time priority where the desktop grants it; a clock
// handed in by a test is waited on through its own wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "simulator/wait_clock.h"

namespace bk {

class PlayTimer {
 public:
  using Post = std::function<void(std::uint8_t selection)>;

  PlayTimer(Post post, WaitClockPtr clock = steady_wait_clock());
  ~PlayTimer();
  PlayTimer(const PlayTimer&) = delete;
  PlayTimer& operator=(const PlayTimer&) = delete;

  // Posts a play event for `selection` once the clock reaches `deadline` (at once when it
  // has passed). Deadlines are kept in order; each posts once.
  void schedule(std::uint8_t selection, WaitClock::time_point deadline);
  WaitClock::time_point now() const { return clock_->now(); }

 private:
  void run(std::stop_token stop);
  void run_on_timerfd(int timer, const std::stop_token& stop);
  void run_on_clock();
  // The deadlines due by now, taken out in order; the next one left, if any.
  std::vector<std::uint8_t> take_due(std::optional<WaitClock::time_point>& next);

  Post post_;
  WaitClockPtr clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<WaitClock::time_point, std::uint8_t> due_;
  bool stopping_ = false;
  // Rung by schedule and by the stop: the timerfd thread looks at due_ again.
  std::optional<net::WakeUp> changed_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace bk
