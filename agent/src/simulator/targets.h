// Target presentation state of one head: the trajectories of its two slots, where each
// is in its stream, and what the streaming timer needs. The operations are
// SimulatorConfiguration members (targets.cpp); the pure arithmetic is here for tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simulator/commands.h"

namespace bk {

// The head plays this many points a second, whatever rate the client's trajectory has.
inline constexpr double kHeadFrameRate = 55.0;
// Points per slot in one data or upload frame.
inline constexpr std::size_t kPointsPerFrame = 31;
// One data frame per this interval keeps the head's short buffer topped up: 31 points
// last about 564 ms at 55 points a second.
inline constexpr std::chrono::milliseconds kStreamInterval{564};

// One slot's trajectory and its stream position.
struct TargetSlot {
  std::vector<SimulatorServoPoint> points;
  // Index of the next point to stream.
  std::size_t cursor = 0;
  // Points streamed since the last prime.
  std::size_t streamed = 0;
  // 0 idle, 1 playing, 2 primed by a restart.
  std::uint8_t play_state = 0;
};

// Where a slot's stream stood before a data frame; put back when the head refuses it.
struct StreamMark {
  std::size_t cursor = 0;
  std::size_t streamed = 0;
};

struct TargetState {
  std::array<TargetSlot, 2> slots;
  // Bit 0 slot 1, bit 1 slot 2: slots that received points at the last prime.
  std::uint8_t slots_with_points = 0;
  double frame_rate = kHeadFrameRate;
  std::uint32_t streamed_frames = 0;
  std::optional<std::chrono::steady_clock::time_point> launch_time;
  std::optional<std::chrono::steady_clock::time_point> last_data_frame;
  // The first data frame since launch, and the play events scheduled after it.
  std::optional<std::chrono::steady_clock::time_point> stream_start;
  std::uint32_t scheduled_plays = 0;
  std::optional<std::chrono::steady_clock::time_point> last_topup;
  std::uint8_t buffer_empty_flags = 0;
  bool topup_synced = false;
  std::optional<std::array<StreamMark, 2>> saved_stream;

  bool playing(std::size_t slot) const { return slots[slot].play_state == 1; }
  bool any_playing() const { return playing(0) || playing(1); }
};

// Appends one slot's points, given at `rate` points a second, to `into` as the head's 55
// a second: faster input drops points, slower input gains points interpolated from the
// last point already in `into`. A rate that is not a positive number is taken as 55.
[[nodiscard]] std::vector<SimulatorServoPoint> convert_frame_rate(
    std::span<const SimulatorServoPoint> points, double rate,
    std::vector<SimulatorServoPoint> into = {});

// When the k-th play event (k from 1) after a stream's first data frame is due: 10 ms
// after that frame, so the head starts with two frames in hand, then one interval apart.
// Counted from the first frame, so a late frame does not delay the ones after it.
[[nodiscard]] std::chrono::steady_clock::time_point stream_deadline(
    std::chrono::steady_clock::time_point start, std::uint32_t k);

// How many points a second target can get now without overtaking the next scheduled
// data frame, `ms` after the last one; 0 once that frame is due.
[[nodiscard]] std::size_t partial_point_count(std::uint64_t ms);

struct TargetDataFrame {
  // [length, 0x82, n1, n2, slot-1 points, slot-2 points]; empty when no point was taken.
  Bytes bytes;
  std::array<std::size_t, 2> points{};
};

// Takes up to `count` points from the cursor of every slot in `slot_mask` that is playing,
// advancing the cursors. The frame never passes 256 bytes (63 points), slot 1 first.
[[nodiscard]] TargetDataFrame take_target_data(std::array<TargetSlot, 2>& slots,
                                               std::uint8_t slot_mask, std::size_t count);

// The whole trajectory of both slots for a head that stores it: 0xA1 frames of up to 31
// points per slot, [4 + 4 × (n1 + n2), 0xA1, n1, n2, slot-1 points, slot-2 points].
[[nodiscard]] std::vector<Bytes> trajectory_upload_frames(
    std::span<const SimulatorServoPoint> slot1, std::span<const SimulatorServoPoint> slot2);

// The 0x85 byte that stops the slots of `mask` (1 slot 1, 2 slot 2, anything else both).
[[nodiscard]] std::uint8_t stop_bits(std::uint8_t mask);
// The 0x85 byte for a hit on slot indexes 0 and 1: a one-slot head (head type below 16)
// takes one bit per slot, a two-slot head the same pair of bits as a stop. Other indexes
// name no slot and are ignored.
[[nodiscard]] std::uint8_t hit_bits(std::span<const std::uint8_t> slot_indexes,
                                    std::uint8_t head_type);

// Which events a head reports, after the switches (0 off, 1 on, 2 unchanged) in the order
// shots1, shots2, s3, s4, s5, s6, acoustic, power. With `swap` each pair of slot switches
// lands on the other slot's bit, since the head's slots are wired the other way round.
[[nodiscard]] std::uint8_t apply_event_switches(std::uint8_t mask,
                                                const std::array<std::uint8_t, 8>& switches,
                                                bool swap);

}  // namespace bk
