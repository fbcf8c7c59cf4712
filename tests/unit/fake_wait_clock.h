// A clock for the head waits in tests: time stands still until somebody waits for
// something that has not happened, and then jumps to that wait's deadline, as if
// nothing arrived in between. Time-outs pass at once and show exactly how long they
// lasted.
#pragma once

#include <atomic>

#include "simulator/wait_clock.h"

namespace bk::test {

class FakeWaitClock final : public WaitClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(now_.load())); }

  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point deadline,
                  const std::function<bool()>& ready) const override {
    if (ready()) return true;
    const auto target = deadline.time_since_epoch().count();
    auto current = now_.load();
    while (current < target && !now_.compare_exchange_weak(current, target)) {
    }
    return ready();
  }

  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(now_.load()); }

 private:
  mutable std::atomic<std::int64_t> now_{0};
};

}  // namespace bk::test
