/*
 * Provides the steady clock as one shared instance; its waits pass straight to the condition
 * variable, which checks the predicate with the caller's lock held and so absorbs spurious
 * wake-ups.
 */
#include "simulator/wait_clock.h"

namespace bk {

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline, const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

WaitClockPtr steady_wait_clock() {
  static const WaitClockPtr clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

}  // namespace bk
