/*
 * Runs one thread that sleeps until the earliest deadline in due_, takes that entry out and posts
 * its selection; schedule adds entries under the same mutex and wakes it, and entries left at
 * destruction are not posted.
 */
#include "simulator/play_timer.h"

namespace bk {

PlayTimer::PlayTimer(Post post, WaitClockPtr clock)
    : post_(std::move(post)), clock_(std::move(clock)) {}

PlayTimer::~PlayTimer() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PlayTimer::schedule(std::uint8_t selection, WaitClock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(deadline, selection);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  cv_.notify_all();
}

void PlayTimer::run(std::stop_token stop) {
  const std::stop_callback wake(stop, [this] {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the change cannot slip in between the thread's check and its wait.
      stopping_ = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock, [&] { return stopping_ || !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (clock_->now() < next) {
      // Woken early by a stop or by an earlier deadline.
      clock_->wait_until(cv_, lock, next, [&] {
        return stopping_ || due_.empty() || due_.begin()->first != next;
      });
      continue;
    }
    const std::uint8_t selection = due_.begin()->second;
    due_.erase(due_.begin());
    // post_ runs without the lock, so it may call schedule itself.
    lock.unlock();
    post_(selection);
    lock.lock();
  }
}

}  // namespace bk
