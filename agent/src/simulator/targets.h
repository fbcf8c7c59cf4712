// Target presentation state of one head: the trajectories of its two slots, where each
// is in its stream, and what the streaming timer needs. The operations are
// SimulatorConfiguration members (targets.cpp); the pure arithmetic is here for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "simulator/commands.h"

namespace bk {

// One slot's trajectory and its stream position.
struct TargetSlot {
  std::vector<SimulatorServoPoint> points;
  std::size_t cursor = 0;
  // 0 idle, 1 playing, 2 primed by a restart.
  std::uint8_t play_state = 0;
};

struct TargetState {
  TargetSlot slots[2];
  // Bit 0 slot 1, bit 1 slot 2: slots that received points at the last prime.
  std::uint8_t slots_with_points = 0;
  double frame_rate = 55.0;
  std::uint32_t streamed_frames = 0;
  std::optional<std::chrono::steady_clock::time_point> launch_time;
  std::optional<std::chrono::steady_clock::time_point> last_data_frame;
  std::optional<std::chrono::steady_clock::time_point> last_topup;
  std::uint8_t buffer_empty_flags = 0;
  bool topup_synced = false;
  // The stream position saved before a data frame, restored when the head refuses it.
  std::optional<std::pair<std::size_t, std::size_t>> saved_cursors;
};

}  // namespace bk
