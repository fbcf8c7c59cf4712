// The frames a link has received, waiting for their reader. The link's worker pushes and
// closes it when it ends; readers wait with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "simulator/frames.h"
#include "simulator/wait_clock.h"

namespace bk {

class RxQueue {
 public:
  explicit RxQueue(WaitClockPtr clock = steady_wait_clock()) : clock_(std::move(clock)) {}

  void push(std::vector<SimulatorData> frames);
  // Marks the link as ended and wakes every reader.
  void close();
  bool closed() const;
  void clear();

  // The oldest frame, waiting up to the timeout; logs "*TIMED OUT*" when nothing came.
  std::optional<SimulatorData> read_with_timeout(std::chrono::nanoseconds timeout);

  // Waits until frames are queued or the queue is closed (or stop() says so), then takes
  // them all. Empty with closed() true once the link has ended and nothing is left.
  template <class Stop>
  std::deque<SimulatorData> wait_all(Stop stop) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !frames_.empty() || stop(); });
    return std::exchange(frames_, {});
  }
  // Wakes the waiters so that they look at their stop condition again.
  void wake();

 private:
  WaitClockPtr clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SimulatorData> frames_;
  bool closed_ = false;
};

}  // namespace bk
