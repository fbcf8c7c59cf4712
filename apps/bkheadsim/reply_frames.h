// Building the model's replies and reading the fields of the frames it receives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/head_codes.h"
#include "simulator/frames.h"

namespace bk::headsim {

inline Bytes short_reply(std::uint8_t reply_code) { return {2, reply_code}; }
inline Bytes ack_reply() { return short_reply(head_code::kAck); }
inline Bytes error_reply() { return short_reply(head_code::kError); }

// [length, reply code, data...]
inline Bytes reply_with(std::uint8_t reply_code, const Bytes& data) {
  Bytes reply(data.size() + 2);
  reply[0] = frame_length_byte(reply.size());
  reply[1] = reply_code;
  std::copy(data.begin(), data.end(), reply.begin() + 2);
  return reply;
}

// The little-endian number of count bytes at `at`.
inline std::uint32_t get_le(const Bytes& bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// The 16-bit address of a [len code lo hi ...] frame of at least four bytes.
inline std::uint16_t address_of(const Bytes& frame) { return static_cast<std::uint16_t>(get_le(frame, 2, 2)); }

}  // namespace bk::headsim
