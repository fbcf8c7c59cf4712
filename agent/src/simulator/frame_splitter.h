// FrameSplitter: a link's receive buffer. It takes every complete frame off the front as
// bytes come in, and gives up on a frame that stops coming: once no byte has come for the
// link's gap while a frame is incomplete, that frame's length byte is dropped (and
// logged) and splitting starts again at the byte after it, so a real frame behind a
// false length is found.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "simulator/frames.h"
#include "simulator/wait_clock.h"

namespace bk {

// A head writes each frame in one go, so silence in the middle of a frame means the rest
// is not coming. At 115200 8N1 a byte takes about 87 us and a whole 256-byte frame 22 ms;
// the USB bridges hand bytes on in packets, and an FTDI chip holds a packet's tail for its
// latency timer (16 ms). 50 ms of silence is three such delays and still far below the 3 s
// a command waits for its reply, so the next command is answered.
inline constexpr std::chrono::milliseconds kSerialFrameGap{50};
// Over TCP a lost segment comes again only after the retransmission time-out (200 ms at
// the least on Linux), and a WiFi head's power saving adds to that: 1 s allows a resend or
// two.
inline constexpr std::chrono::milliseconds kNetworkFrameGap{1000};

class FrameSplitter {
 public:
  // What giving up on incomplete frames gave: the frames found behind them, and the bytes
  // dropped, in the order they came.
  struct Expired {
    std::vector<SimulatorData> frames;
    Bytes dropped;
  };

  explicit FrameSplitter(std::chrono::nanoseconds gap, WaitClockPtr clock = steady_wait_clock());

  // The buffer a port appends what it reads to; call arrived() once it grew.
  Bytes& buffer() { return buffer_; }
  // Notes that bytes came now and takes every complete frame off the front.
  [[nodiscard]] std::vector<SimulatorData> arrived();
  // buffer() gets `bytes`, then arrived().
  [[nodiscard]] std::vector<SimulatorData> push(std::span<const std::uint8_t> bytes);

  // How long the link may wait for more bytes before expire() gives up on the incomplete
  // frame; none while no frame is incomplete (a wait without end is fine then).
  [[nodiscard]] std::optional<std::chrono::nanoseconds> time_left() const;
  // Once the gap has passed with a frame incomplete: drops length bytes from the front,
  // splitting again after each, until no frame is incomplete; logs the dropped bytes in
  // one line. Before that, nothing.
  [[nodiscard]] Expired expire();

  // Forgets every byte received (a purge).
  void clear() { buffer_.clear(); }

 private:
  // After a split the buffer holds nothing, a lone byte or the start of a frame. A lone
  // 01 is a whole frame (split_rx hands it on with the next byte), never an incomplete one.
  bool incomplete() const;

  std::chrono::nanoseconds gap_;
  WaitClockPtr clock_;
  Bytes buffer_;
  WaitClock::time_point last_byte_{};
};

}  // namespace bk
