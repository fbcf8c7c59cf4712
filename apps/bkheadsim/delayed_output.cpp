#include "delayed_output.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace bk::headsim {

DelayedOutput::DelayedOutput() : timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

DelayedOutput::~DelayedOutput() {
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

void DelayedOutput::hold(const Bytes& bytes, std::chrono::milliseconds delay) {
  const auto now = std::chrono::steady_clock::now();
  due_ = (holding_ && due_ > now ? due_ : now) + delay;
  holding_ = true;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  arm();
}

// The steady clock is CLOCK_MONOTONIC on Linux, so its time points arm the timer as they are.
void DelayedOutput::arm() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(due_.time_since_epoch()).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 would disarm
  (void)::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

Bytes DelayedOutput::release() {
  std::uint64_t expirations = 0;
  if (::read(timer_fd_, &expirations, sizeof expirations) != sizeof expirations) return {};
  holding_ = false;
  return std::exchange(held_, {});
}

}  // namespace bk::headsim
