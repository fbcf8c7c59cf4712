// TraceReplay: a head played from a trace that bkagent --record-heads wrote. Each frame
// the agent sends is answered with what the head answered to the same frame in the
// recording; the head's own frames (events, gun-adapter data) that followed that frame
// become due at the delay they had after it. Trace lines: "MICROS tx|rx HEX", where tx
// went to the head and rx came from it; "#" lines and blank lines are skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/frames.h"

namespace bk::headsim {

struct TraceFrame {
  std::chrono::microseconds at{};
  bool to_head = false;
  Bytes frame;
};

// The frames of a trace, in order; an error naming the first line that is not one.
[[nodiscard]] std::expected<std::vector<TraceFrame>, std::string> parse_trace(std::string_view text);

class TraceReplay {
 public:
  using Clock = std::chrono::steady_clock;

  // The head's frames recorded before the agent's first are due from start on.
  TraceReplay(const std::vector<TraceFrame>& trace, Clock::time_point start);

  // The recorded answers to a frame the agent sent (empty when the head did not answer
  // it); none when the recording holds no frame that fits.
  // The n-th frame of the same bytes gets what the n-th such frame got in the recording,
  // and once those are used up, what the last did (a repeated query); bytes never
  // recorded get the answers of a frame with the same command code in the same way.
  [[nodiscard]] std::optional<std::vector<Bytes>> answer(const Bytes& frame, Clock::time_point now);
  // The head's own frames due by now, in recorded order.
  [[nodiscard]] std::vector<Bytes> take_due(Clock::time_point now);
  // When the next of them is due; none while none is waiting.
  [[nodiscard]] std::optional<Clock::time_point> next_due() const;

 private:
  struct Exchange {
    Bytes request;
    std::vector<Bytes> answers;
    // The head's own frames after the request, with their delay after it.
    std::vector<std::pair<std::chrono::microseconds, Bytes>> own;
    bool answered = false;
  };
  std::optional<std::size_t> find(const Bytes& frame) const;

  std::vector<Exchange> exchanges_;
  std::multimap<Clock::time_point, Bytes> due_;
};

}  // namespace bk::headsim
