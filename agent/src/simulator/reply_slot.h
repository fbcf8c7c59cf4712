// ReplySlot: where a head's reader thread hands a reply to the operation waiting for it.
// The waiter names the codes it accepts before it sends, so a fast reply is never missed;
// error replies (0xFE, 0xFF) are handed over whatever was awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "simulator/frames.h"
#include "simulator/wait_clock.h"

namespace bk {

class ReplySlot {
 public:
  explicit ReplySlot(WaitClockPtr clock = steady_wait_clock()) : clock_(std::move(clock)) {}

  // Starts waiting for one of these codes; forgets any earlier reply.
  void expect(std::vector<std::uint8_t> codes);
  // Offered every received frame; true when the frame was taken as the awaited reply.
  bool handle_response(const SimulatorData& frame);
  // The awaited reply, or nothing when the time-out passed or the link ended first.
  std::optional<SimulatorData> wait(std::chrono::milliseconds timeout);
  // Ends a wait early: the link is gone.
  void abandon();

 private:
  WaitClockPtr clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> awaited_;
  bool waiting_ = false;
  bool arrived_ = false;
  bool abandoned_ = false;
  SimulatorData reply_;
};

}  // namespace bk
