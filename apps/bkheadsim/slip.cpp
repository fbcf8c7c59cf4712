/*
 * Turns packets into SLIP frames and back. Decoding is a byte-by-byte state machine whose flags
 * and partial packet outlive each call, so a frame cut anywhere, even inside an escape, resumes
 * with the next bytes.
 */
#include "slip.h"

namespace bk::headsim {

Bytes slip_frame(const Bytes& packet) {
  // The packet 01 C0 DB becomes C0 01 DB DC DB DD C0.
  Bytes framed{slip::kEnd};
  for (const std::uint8_t byte : packet) {
    if (byte == slip::kEnd) {
      framed.insert(framed.end(), {slip::kEscape, slip::kEscapedEnd});
    } else if (byte == slip::kEscape) {
      framed.insert(framed.end(), {slip::kEscape, slip::kEscapedEscape});
    } else {
      framed.push_back(byte);
    }
  }
  framed.push_back(slip::kEnd);
  return framed;
}

std::vector<Bytes> SlipReader::feed(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = data[i];
    if (byte == slip::kEnd) {
      // An escape left open by the end byte is as broken as a wrong escape.
      if (in_frame_ && !broken_ && !escaping_ && !packet_.empty()) packets.push_back(std::move(packet_));
      // The closing 0xC0 of one frame may open the next.
      reset();
      in_frame_ = true;
      continue;
    }
    if (!in_frame_) continue;
    if (escaping_) {
      escaping_ = false;
      if (byte == slip::kEscapedEnd) {
        packet_.push_back(slip::kEnd);
      } else if (byte == slip::kEscapedEscape) {
        packet_.push_back(slip::kEscape);
      } else {
        // The rest of the frame is still read up to its end byte, where this flag keeps it from
        // being delivered.
        broken_ = true;
      }
    } else if (byte == slip::kEscape) {
      escaping_ = true;
    } else {
      packet_.push_back(byte);
    }
  }
  return packets;
}

void SlipReader::reset() {
  in_frame_ = false;
  escaping_ = false;
  broken_ = false;
  // Also gives packet_ a known empty state after feed has moved it out.
  packet_.clear();
}

}  // namespace bk::headsim
