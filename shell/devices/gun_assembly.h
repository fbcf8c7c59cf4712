// The gun adapter's logic apart from Bluetooth: the replies of its identity and settings
// queries, the chain of queries they drive, and its motion messages ("GM" accelerometer,
// "GY" gyroscope, "GX" end of a capture), reported to a delegate.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_callbacks.h"
#include "gun_lines.h"

namespace bk::shell {

using MotionTriple = std::array<std::uint16_t, 3>;

// Receives what the adapter reports; every operation may be left as it is.
class GunAssemblyDelegate {
 public:
  virtual ~GunAssemblyDelegate() = default;
  // The weights reply, the last of the query chain, has been stored.
  virtual void didReadWeights() {}
  virtual void didReceiveSample(const MotionTriple& /*accel*/, const MotionTriple& /*gyro*/) {}
  virtual void didCompleteCapture() {}
};

// What the adapter has said about itself; defaults until its replies arrive.
struct GunSettings {
  std::string versionString;
  std::int64_t versionNumber = 0;
  std::string unitName;
  std::int64_t releaseFlags = 0;
  std::int64_t laserPulseLength = 20;
  std::int64_t accelerometerSensitivity = 7000;
  std::int64_t movementThreshold = 600;
  std::int64_t autoFireInterval = 20;
  std::vector<std::int64_t> accelWeights{0, 5, 10};
};

namespace gun_commands {
inline constexpr std::string_view kVersion = "~V?\r\n";
inline constexpr std::string_view kName = "~N?\r\n";
inline constexpr std::string_view kConfiguration = "~CFG?\r\n";
inline constexpr std::string_view kAutoFire = "~A?\r\n";
inline constexpr std::string_view kMovementThreshold = "~AM?\r\n";
inline constexpr std::string_view kWeights = "~AW?\r\n";
}  // namespace gun_commands

class GunAssembly {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: none for the steady clock; log: where diagnostic lines go.
  GunAssembly(GunAssemblyDelegate* delegate, LogSink log, Clock clock = {});

  // One notification's bytes. Answers the command to write next: the one the last
  // message handled in them asks for, if any.
  [[nodiscard]] std::optional<std::string> receive(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const GunSettings& settings() const { return settings_; }
  [[nodiscard]] int sampleCount() const { return sampleCount_; }
  [[nodiscard]] const MotionTriple& lastAccel() const { return lastAccel_; }

 private:
  std::optional<std::string_view> handle(const GunMessage& message);
  void gyro_sample(const std::string& payload);
  void log(std::string line) const;

  GunAssemblyDelegate* delegate_;
  LogSink log_;
  Clock clock_;
  GunLineBuffer buffer_;
  GunSettings settings_;
  int sampleCount_ = 0;
  MotionTriple lastAccel_{};
  std::chrono::steady_clock::time_point lastGyroTime_;
};

}  // namespace bk::shell
