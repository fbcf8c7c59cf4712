// Frames a head sends by itself: shot, button and buffer-empty events, power and
// acoustic triggers, and gun-motion samples. Event frames (code 0xAA) carry a flag byte
// first; the 26-byte form is
//   [1A AA flags 00 frame power  f1-lo f1-hi  f2-lo f2-hi  imager-1 data (8)  imager-2 data (8)]
// flags: bit 0/1 imager 1/2 saw a shot, bits 2/3 slot 1/2 buffer empty, 0x40 acoustic
// trigger, 0x80 power change; frame: low byte of the shot's frame number; power: bit 2
// set while the head is on; f1, f2: the frame number of each imager's shot. The 27-byte
// form adds the button state in the high nibble of its last byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "simulator/frames.h"

namespace bk::headsim {

struct HeadEvent {
  enum class Kind { Shot, Buttons, Power, Acoustic, Status, Motion, Empty };
  Kind kind = Kind::Status;
  // Shot: the imager (1 or 2); buttons: the state (0-15); power: 1 on, 0 off; empty:
  // the slots whose buffer ran empty (bit 0 slot 1, bit 1 slot 2).
  std::uint8_t value = 0;
  std::optional<std::uint16_t> frame;  // shot: its frame number
  std::array<std::int16_t, 6> motion{};
  // Empty: how many events go out together, in one write.
  std::uint8_t count = 1;
};

// An imager's shot data: byte 0 holds the "data present" bit 0x10 and the high bits of
// the box, bytes 1-4 the low bytes of max y, min x, max x, min y. For imagers of types
// other than 2 this box is x 300-302, y 200-203.
inline constexpr std::array<std::uint8_t, 8> kShotData{0x15, 0xCB, 0x2C, 0x2E, 0xC8, 0, 0, 0};

// A gun-motion sample for "motion" without values: level and steady.
inline constexpr std::array<std::int16_t, 6> kMotionSample{1000, 100, -50, 0, 0, 0};

Bytes shot_event(int imager, std::uint16_t frame, bool power_on);
Bytes buttons_event(std::uint8_t state, bool power_on);
Bytes buffer_empty_event(std::uint8_t slots, bool power_on);
// [07 AA 80 00 00 power 00]
Bytes power_event(bool on);
// [04 AA 40 00]
Bytes acoustic_event();
// [12 AB v1 .. v6 (big-endian) 00 00 00 00]
Bytes motion_event(const std::array<std::int16_t, 6>& values);

}  // namespace bk::headsim
