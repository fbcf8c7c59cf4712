// Head frames: every frame, both ways, starts with a length byte counting the whole
// frame (0 means 256); the second byte is the command or reply code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/head_codes.h"

namespace bk {

// One received frame, 1 to 256 bytes including its length byte.
using SimulatorData = Bytes;

// Takes every complete frame off the front of a receive buffer. What stays in the
// buffer is nothing, a single byte, or the start of an incomplete frame.
[[nodiscard]] std::vector<SimulatorData> split_rx(Bytes& buffer);

// "02 84 05" style, for log lines.
[[nodiscard]] std::string hex_bytes(const std::uint8_t* data, std::size_t size);
[[nodiscard]] inline std::string hex_bytes(const Bytes& bytes) {
  return hex_bytes(bytes.data(), bytes.size());
}

}  // namespace bk
