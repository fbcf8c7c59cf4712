// One reading of a gun-motion sensor: six signed 16-bit values, big-endian on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace bk {

struct MotionSample {
  std::array<std::int16_t, 6> values{};

  static constexpr std::size_t kSize = 12;
  // The first 12 bytes; fewer is an error.
  static std::expected<MotionSample, std::string> from_data(std::span<const std::uint8_t> data);
  double pitch() const;
  double cant() const;
  double rotation() const { return 0.0; }
};

// The "motion" message clients get for a head's sample received now.
nlohmann::json motion_json(const std::string& serial, const MotionSample& sample);

}  // namespace bk
