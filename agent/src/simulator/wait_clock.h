// The time source of a head's bounded waits (reply slot, receive queue) and of its
// streaming and top-up rules. The agent runs on the steady clock; tests hand in a clock
// of their own so that time-outs pass without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace bk {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Waits on cv (lock held) until ready() or the deadline; the result of ready().
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline, const std::function<bool()>& ready) const = 0;
};

using WaitClockPtr = std::shared_ptr<const WaitClock>;

// The steady clock, shared by everything that is not told otherwise.
WaitClockPtr steady_wait_clock();

}  // namespace bk
