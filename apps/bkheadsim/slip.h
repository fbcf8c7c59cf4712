// SLIP framing (RFC 1055) as the ESP32 ROM bootloader uses it: every packet travels as
// 0xC0, the escaped packet, 0xC0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator/frames.h"

namespace bk::headsim {

namespace slip {
inline constexpr std::uint8_t kEnd = 0xC0;
inline constexpr std::uint8_t kEscape = 0xDB;
inline constexpr std::uint8_t kEscapedEnd = 0xDC;
inline constexpr std::uint8_t kEscapedEscape = 0xDD;
}  // namespace slip

// The packet escaped and enclosed in 0xC0 bytes.
Bytes slip_frame(const Bytes& packet);

// Collects packets from a byte stream that may cut them anywhere. Bytes before the first
// 0xC0 are dropped, empty frames give nothing, and a frame with a broken escape is dropped
// whole, so that line noise never reaches the ROM as a request.
class SlipReader {
 public:
  // The packets completed by these bytes, unescaped.
  [[nodiscard]] std::vector<Bytes> feed(const std::uint8_t* data, std::size_t size);
  // Forgets a frame begun but not finished.
  void reset();

 private:
  bool in_frame_ = false;
  bool escaping_ = false;
  bool broken_ = false;
  Bytes packet_;
};

}  // namespace bk::headsim
