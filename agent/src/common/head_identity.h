// Who a head is: the one record identification and bring-up fill in and the head
// description reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bk {

struct HeadIdentity {
  // The serial the head is known by (its link's "BK{n}" until the real one is read).
  std::string serial;
  // The model byte: 4 (v4), 5 or 6 (v5), 'B' (v4 mk2), 0xFF when identification gave none.
  std::uint8_t unit_type = 0xFF;
  // The bootloader's architecture byte.
  std::uint8_t mcu = 0;
  // Low nibble imager 1's type, high nibble imager 2's; 16 or more means two slots;
  // 0xF0 marks a Tolva head.
  std::uint8_t head_type = 0;
  std::optional<std::uint16_t> firmware;
  std::optional<std::uint16_t> bootloader;
  std::optional<std::uint16_t> usb_vid;
  std::optional<std::uint16_t> usb_pid;
  // From the long identification reply; tells apart links that reach the same head.
  std::optional<std::uint32_t> device_id;

  bool operator==(const HeadIdentity&) const = default;
};

}  // namespace bk
