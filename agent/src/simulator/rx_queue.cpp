#include "simulator/rx_queue.h"

#include "platform/log.h"

namespace bk {

void RxQueue::push(std::vector<SimulatorData> frames) {
  if (frames.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& frame : frames) frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void RxQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool RxQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void RxQueue::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

// Taking the mutex, even with nothing to change, ensures a waiter is not caught between checking
// its condition and going to sleep, where it would miss the notification.
void RxQueue::wake() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

std::optional<SimulatorData> RxQueue::read_with_timeout(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = clock_->now() + timeout;
  // An ended link sends nothing more, so there is no point in waiting for it.
  if (!clock_->wait_until(cv_, lock, deadline, [&] { return !frames_.empty() || closed_; }) ||
      frames_.empty()) {
    log::debug("simulator::connection", "*TIMED OUT*");
    return std::nullopt;
  }
  SimulatorData frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

}  // namespace bk
