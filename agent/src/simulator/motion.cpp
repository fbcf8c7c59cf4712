/*
 * Decodes six big-endian 16-bit readings and turns the first three into two angles by atan2, with
 * value 0 as the common reference; motion_json wraps them with the current time for clients.
 */
#include "simulator/motion.h"

#include <chrono>
#include <cmath>

namespace bk {

std::expected<MotionSample, std::string> MotionSample::from_data(
    std::span<const std::uint8_t> data) {
  if (data.size() < kSize) {
    return std::unexpected("motion sample needs 12 bytes, got " + std::to_string(data.size()));
  }
  MotionSample sample;
  for (std::size_t i = 0; i < sample.values.size(); ++i) {
    // High byte first, then read as signed: FF 38 is 0xFF38, or -200.
    sample.values[i] = static_cast<std::int16_t>(
        static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]));
  }
  return sample;
}

double MotionSample::pitch() const {
  // The result is in radians from -pi to pi, and two zeros give 0 rather than an error.
  return std::atan2(static_cast<double>(values[1]), static_cast<double>(values[0]));
}

double MotionSample::cant() const {
  return std::atan2(static_cast<double>(values[2]), static_cast<double>(values[0]));
}

nlohmann::json motion_json(const std::string& serial, const MotionSample& sample) {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  nlohmann::json time = nullptr;
  if (since_epoch.count() >= 0) {
    const auto secs = duration_cast<seconds>(since_epoch);
    // nanos holds only the part after the whole seconds: 5.25 s gives 5 and 250000000.
    time = {{"secs", secs.count()}, {"nanos", duration_cast<nanoseconds>(since_epoch - secs).count()}};
  }
  const auto finite_or_null = [](double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  };
  return {{"response", "motion"}, {"serial", serial}, {"t", time},
          {"p", finite_or_null(sample.pitch())}, {"c", finite_or_null(sample.cant())},
          {"r", sample.rotation()}};
}

}  // namespace bk
