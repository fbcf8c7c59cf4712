/*
 * Passes a single reply between threads through a mutex-guarded slot that expect arms,
 * handle_response fills and wait empties.
 */
#include "simulator/reply_slot.h"

#include <algorithm>

namespace bk {

void ReplySlot::expect(std::vector<std::uint8_t> codes) {
  std::lock_guard lock(mutex_);
  awaited_ = std::move(codes);
  waiting_ = true;
  arrived_ = false;
  abandoned_ = false;
  reply_.clear();
}

bool ReplySlot::handle_response(const SimulatorData& frame) {
  if (frame.size() < 2) return false;
  {
    std::lock_guard lock(mutex_);
    // The first match stands: later frames are refused until expect arms the slot again, as is a
    // reply arriving after the time-out.
    if (!waiting_ || arrived_) return false;
    const std::uint8_t code = frame[1];
    if (!head_code::is_error_reply(code) && std::ranges::find(awaited_, code) == awaited_.end()) {
      return false;
    }
    reply_ = frame;
    arrived_ = true;
  }
  cv_.notify_all();
  return true;
}

std::optional<SimulatorData> ReplySlot::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  clock_->wait_until(cv_, lock, clock_->now() + timeout, [&] { return arrived_ || abandoned_; });
  waiting_ = false;
  // A reply that arrived before abandon is still returned.
  if (!arrived_) return std::nullopt;
  arrived_ = false;
  return std::move(reply_);
}

void ReplySlot::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  cv_.notify_all();
}

}  // namespace bk
