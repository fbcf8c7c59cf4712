#include "simulator/frame_splitter.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/log.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::connection";

void append(std::vector<SimulatorData>& to, std::vector<SimulatorData> frames) {
  std::move(frames.begin(), frames.end(), std::back_inserter(to));
}

}  // namespace

FrameSplitter::FrameSplitter(std::chrono::nanoseconds gap, WaitClockPtr clock)
    : gap_(gap), clock_(std::move(clock)) {}

std::vector<SimulatorData> FrameSplitter::arrived() {
  last_byte_ = clock_->now();
  return split_rx(buffer_);
}

std::vector<SimulatorData> FrameSplitter::push(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return arrived();
}

bool FrameSplitter::incomplete() const {
  return !buffer_.empty() && !(buffer_.size() == 1 && buffer_.front() == 1);
}

std::optional<std::chrono::nanoseconds> FrameSplitter::time_left() const {
  if (!incomplete()) return std::nullopt;
  const auto waited = clock_->now() - last_byte_;
  return std::max(std::chrono::nanoseconds::zero(), gap_ - waited);
}

FrameSplitter::Expired FrameSplitter::expire() {
  Expired expired;
  if (!incomplete() || clock_->now() - last_byte_ < gap_) return expired;
  // Every byte still here came before the silence, so a frame behind a dropped length
  // byte that is incomplete now will not complete either.
  while (incomplete()) {
    expired.dropped.push_back(buffer_.front());
    buffer_.erase(buffer_.begin());
    append(expired.frames, split_rx(buffer_));
  }
  log::warn(kModule, "Dropped {} bytes of frames that did not come whole within {} ms: {}",
            expired.dropped.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(gap_).count(),
            hex_bytes(expired.dropped));
  return expired;
}

}  // namespace bk
