/*
 * Keeps pending selections ordered by deadline and hands each to the post callback from a
 * background thread. schedule fills the map under the mutex and wakes the thread, which chose one
 * of two loops at its start: poll on a timerfd and the wake-up, or a condition-variable wait
 * through the clock. Both loops call the callback with the mutex released, so it may itself
 * schedule. Deadlines not yet taken when the timer is destroyed are dropped.
 */
#include "simulator/play_timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/log.h"
#include "platform/thread_priority.h"

namespace bk {

PlayTimer::PlayTimer(Post post, WaitClockPtr clock)
    : post_(std::move(post)), clock_(std::move(clock)) {
  // Without a wake-up, changed_ stays empty and run falls back to the condition variable, on the
  // steady clock too.
  if (clock_ == steady_wait_clock()) {
    if (auto wake_up = net::WakeUp::make()) changed_.emplace(std::move(*wake_up));
  }
}

PlayTimer::~PlayTimer() {
  if (!thread_.joinable()) return;
  // Triggers the callback registered in run, which ends the wait in progress; otherwise the join
  // could last until the next deadline, or forever with none.
  thread_.request_stop();
  thread_.join();
}

void PlayTimer::schedule(std::uint8_t selection, WaitClock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(deadline, selection);
    // Started under the lock, so that two callers cannot both start a thread.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  cv_.notify_all();
  if (changed_) changed_->signal();
}

void PlayTimer::run(std::stop_token stop) {
  const std::stop_callback wake(stop, [this] {
    {
      // Taken so that the flag cannot change between run_on_clock's check and its sleep, which
      // would lose the notification.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (changed_) changed_->signal();
  });
  if (changed_) {
    const net::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer.valid()) {
      (void)platform::raise_thread_priority("streaming timer", true);
      return run_on_timerfd(timer.get(), stop);
    }
    log::warn("simulator", "Streaming timer without a timerfd: {}", net::error_text(errno));
  }
  run_on_clock();
}

std::vector<std::uint8_t> PlayTimer::take_due(std::optional<WaitClock::time_point>& next) {
  std::vector<std::uint8_t> due;
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  // With deadlines 10, 20 and 30 and the clock at 20, the first two are returned and next becomes
  // 30. Equal deadlines leave in the order they were scheduled.
  while (!due_.empty() && due_.begin()->first <= now) {
    due.push_back(due_.begin()->second);
    due_.erase(due_.begin());
  }
  if (due_.empty()) next.reset();
  else next = due_.begin()->first;
  return due;
}

void PlayTimer::run_on_timerfd(int timer, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // Cleared before due_ is looked at: a deadline scheduled after the look rings again.
    changed_->clear();
    std::optional<WaitClock::time_point> next;
    for (const std::uint8_t selection : take_due(next)) post_(selection);
    // The clear above may have wiped the signal of a stop that came just before it. Without this
    // check the poll, which has no time-out, could then sleep through the stop.
    if (stop.stop_requested()) break;
    // The steady clock is CLOCK_MONOTONIC: the deadline is set as it is, absolute, so a
    // late wake-up never shifts the ones after it. Zero disarms the timer.
    itimerspec setting{};
    if (next) {
      const auto since = next->time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      // A deadline 12.345 s after the epoch becomes 12 s and 345000000 ns.
      setting.it_value.tv_sec = static_cast<time_t>(seconds.count());
      setting.it_value.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
      // A deadline at the epoch itself would read as "disarm".
      if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
    }
    (void)::timerfd_settime(timer, TFD_TIMER_ABSTIME, &setting, nullptr);
    pollfd waits[2] = {{timer, POLLIN, 0}, {changed_->fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) > 0 && waits[0].revents != 0) {
      std::uint64_t expirations = 0;
      // The count is ignored: take_due decides by the clock, so an interrupted poll merely costs
      // another pass.
      [[maybe_unused]] const auto got = ::read(timer, &expirations, sizeof expirations);
    }
  }
}

void PlayTimer::run_on_clock() {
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
        // While waiting for 50, an added 30 ends the wait and the loop turns to it; an added 70
        // does not.
        return stopping_ || due_.empty() || due_.begin()->first != next;
      });
      continue;
    }
    const std::uint8_t selection = due_.begin()->second;
    due_.erase(due_.begin());
    lock.unlock();
    post_(selection);
    lock.lock();
  }
}

}  // namespace bk
