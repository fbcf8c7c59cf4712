/*
 * Builds the frames a head sends unasked, for HeadModel::event to hand out. The event frames start
 * zero-filled in event_frame, and the callers then set their own bytes by position; motion samples
 * have another code and big-endian values, so they are built apart.
 */
#include "head_events.h"

#include <algorithm>

namespace bk::headsim {

namespace {

constexpr std::uint8_t kEvent = head_code::kEvent;
constexpr std::uint8_t kMotion = head_code::kGunAdapterData;
constexpr std::uint8_t kPowerOn = 0x04;

Bytes event_frame(std::size_t size, std::uint8_t flags, bool power_on) {
  Bytes frame(size, 0);
  frame[0] = static_cast<std::uint8_t>(size);
  frame[1] = kEvent;
  frame[2] = flags;
  // The 4-byte acoustic frame ends before the power byte, so its power_on argument has no effect.
  if (size > 5) frame[5] = power_on ? kPowerOn : 0;
  return frame;
}

}  // namespace

Bytes shot_event(int imager, std::uint16_t frame_number, bool power_on) {
  const std::size_t i = imager == 1 ? 0 : 1;
  // For imager 2 the flag is 0x02, the frame number goes to bytes 8-9 and the data to 18-25;
  // imager 1's places stay zero.
  Bytes frame = event_frame(26, static_cast<std::uint8_t>(1u << i), power_on);
  frame[4] = static_cast<std::uint8_t>(frame_number);
  frame[6 + 2 * i] = static_cast<std::uint8_t>(frame_number);
  frame[7 + 2 * i] = static_cast<std::uint8_t>(frame_number >> 8);
  std::copy(kShotData.begin(), kShotData.end(), frame.begin() + 10 + 8 * static_cast<std::ptrdiff_t>(i));
  return frame;
}

Bytes buttons_event(std::uint8_t state, bool power_on) {
  Bytes frame = event_frame(27, 0, power_on);
  // The shift drops state bits above the low four: 5 gives 0x50.
  frame[26] = static_cast<std::uint8_t>(state << 4);
  return frame;
}

Bytes buffer_empty_event(std::uint8_t slots, bool power_on) {
  // The mask keeps other slot bits out of the remaining flags; both slots give 0x0C.
  return event_frame(26, static_cast<std::uint8_t>((slots & 3) << 2), power_on);
}

Bytes power_event(bool on) { return event_frame(7, 0x80, on); }

Bytes acoustic_event() { return event_frame(4, 0x40, true); }

Bytes motion_event(const std::array<std::int16_t, 6>& values) {
  Bytes frame(18, 0);
  frame[0] = 18;
  frame[1] = kMotion;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(values[i]);
    frame[2 + 2 * i] = static_cast<std::uint8_t>(value >> 8);
    frame[3 + 2 * i] = static_cast<std::uint8_t>(value);
  }
  return frame;
}

}  // namespace bk::headsim
