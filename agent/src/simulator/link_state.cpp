/*
 * Carries frames and control requests from a link's users to its worker. A push queues the item
 * and then wakes the worker, which takes the whole queue at once and so writes to the port without
 * holding a lock.
 */
#include "simulator/link_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "simulator/head_trace.h"

namespace bk {

LinkState::LinkState() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinkState::~LinkState() {
  if (wake_fd >= 0) ::close(wake_fd);
}

void LinkState::push_tx(Bytes frame) {
  {
    std::lock_guard lock(tx_mutex_);
    tx_.push_back(std::move(frame));
  }
  wake();
}

void LinkState::push_control(SimulatorControl control) {
  {
    std::lock_guard lock(control_mutex_);
    control_.push_back(control);
  }
  wake();
}

std::deque<Bytes> LinkState::take_tx() {
  std::lock_guard lock(tx_mutex_);
  return std::exchange(tx_, {});
}

std::deque<SimulatorControl> LinkState::take_control() {
  std::lock_guard lock(control_mutex_);
  return std::exchange(control_, {});
}

void LinkState::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
}

void LinkState::consume_wake() {
  // One read sets the counter to zero however many wakes came before: three pushes need one read.
  // With none pending it returns at once, as the descriptor is non-blocking.
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
}

void LinkState::finish() {
  trace.reset();  // the file is complete once the link has ended
  connected = false;
  rx->close();
  {
    // Set under the mutex, so a waiter between its check and its sleep cannot miss the
    // notification. By then the receive queue is closed.
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
}

}  // namespace bk
