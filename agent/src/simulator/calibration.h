// Calibration records a head keeps in its own memories: the main calibration file in
// its flash, one calibration file per imager, the servo offsets in its EEPROM and, for
// Tolva heads, a 64-byte calibration block. Pure decoders: every multi-byte field is
// little-endian, and a record shorter than a field reads that field as 0 rather than
// past its end, so malformed data never stops a head's bring-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "simulator/frames.h"

namespace bk {

using json = nlohmann::json;

// One servo calibration point: the angle on the wall and the servo position for it.
struct ServoPoint {
  static constexpr std::size_t kSize = 6;

  float angle = 0;
  std::uint16_t servo = 0;

  [[nodiscard]] static ServoPoint from_data(std::span<const std::uint8_t> data);
  bool operator==(const ServoPoint&) const = default;
};

// One imager calibration point: the pixel (x, y) relative to the image centre, and the
// angle a with the wall offset (b, c) that pixel stands for.
struct CameraPoint {
  static constexpr std::size_t kSize = 16;

  float a = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  float b = 0;
  float c = 0;

  [[nodiscard]] static CameraPoint from_data(std::span<const std::uint8_t> data);
  bool operator==(const CameraPoint&) const = default;
};

// The servo offsets at the start of the head's EEPROM.
struct SimulatorServoOffsets {
  static constexpr std::size_t kSize = 8;

  std::int16_t head1_x = 0;
  std::int16_t head1_y = 0;
  std::int16_t head2_x = 0;
  std::int16_t head2_y = 0;

  [[nodiscard]] static SimulatorServoOffsets from_data(std::span<const std::uint8_t> data);
  bool operator==(const SimulatorServoOffsets&) const = default;
};

// Where one servo head sits and how far its x servo turns.
struct SimulatorHeadCalibration {
  static constexpr std::size_t kSize = 16;

  float x = 0;
  float y = 0;
  float z = 0;
  float servo_range_x = 0;

  [[nodiscard]] static SimulatorHeadCalibration from_data(std::span<const std::uint8_t> data);
  bool operator==(const SimulatorHeadCalibration&) const = default;
};

// One imager's calibration file: a 90-byte header, then the camera point table and the
// y servo point table, each behind a 16-bit count.
struct SimulatorImagerCalibration {
  static constexpr std::size_t kHeaderSize = 90;
  // "BKI\0" read as a little-endian u32: the signature imager files start with.
  static constexpr std::uint32_t kSignature = 0x00494B42;
  // What an imager without a readable file is set to.
  static constexpr std::int16_t kDefaultExposure = 73;

  std::uint32_t signature = 0;
  std::uint16_t length = 0;
  std::array<float, 3> laser_offset{};
  std::array<float, 3> camera_offset{};
  std::array<float, 2> laser_align{};
  std::array<float, 3> camera_axis{};
  std::array<float, 3> camera_right{};
  float servo_range_y = 0;
  std::int16_t gain = 0;
  std::int16_t exposure = kDefaultExposure;
  std::uint8_t gain_flags = 0;
  std::uint8_t colour_gain_red = 0;
  std::uint8_t colour_gain_green = 0;
  std::uint8_t reserved_73 = 0;
  std::uint8_t colour_gain_blue = 0;
  std::uint8_t servo_type_y = 0;
  std::int16_t servo_offset_y = 0;
  std::uint16_t reserved_86 = 0;
  // How many of servo_points the head description reports.
  std::uint16_t num_servo_points = 0;
  // The camera point count as the file states it; camera_points holds those that fit.
  std::uint16_t num_camera_points = 0;
  std::vector<CameraPoint> camera_points;
  std::vector<ServoPoint> servo_points;

  // The header only; shorter than the header gives an empty record.
  [[nodiscard]] static SimulatorImagerCalibration from_data(std::span<const std::uint8_t> data);
  // The calibration a v5 head runs with when it has none of its own.
  [[nodiscard]] static SimulatorImagerCalibration v5_simulator();

  // Logs the length; true when it is 1 to 1023.
  [[nodiscard]] bool is_valid() const;
};

// A whole imager file: header, camera points and servo points, each table cut at the end
// of the data. Nothing for a file too short to hold the header.
[[nodiscard]] std::optional<SimulatorImagerCalibration> decode_imager_calibration(
    std::span<const std::uint8_t> data);

// The head's main calibration file.
struct SimulatorCalibration {
  static constexpr std::size_t kHeaderSize = 74;
  // "BKC\0" read as a little-endian u32: the signature main files start with.
  static constexpr std::uint32_t kSignature = 0x00434B42;

  std::uint32_t format = 0;
  std::int16_t length = 0;
  std::uint8_t acoustic_release = 0;
  std::uint8_t servo_type_x = 0;
  std::array<std::int16_t, 2> servo_offset_x{};
  // Servo points per head: head 1 owns the first num_servo_points[0] of servo_points,
  // head 2 the next num_servo_points[1].
  std::array<std::uint16_t, 2> num_servo_points{};
  std::array<SimulatorHeadCalibration, 2> heads{};
  std::vector<ServoPoint> servo_points;
  // One per imager, in imager order.
  std::vector<SimulatorImagerCalibration> imagers;

  // The header and, when it is valid, as many servo points as the counts ask for and the
  // data holds. Data shorter than the header gives an invalid record.
  [[nodiscard]] static SimulatorCalibration from_data(std::span<const std::uint8_t> data);
  // Two default imager calibrations and the same two servo points for each head.
  [[nodiscard]] static SimulatorCalibration v5_simulator();

  // Logs the length; the flag set by decoding.
  [[nodiscard]] bool is_valid() const;
  void invalidate() { valid_ = false; }
  // The flag without the log line, for printing and tests.
  [[nodiscard]] bool valid() const { return valid_; }

 private:
  bool valid_ = false;
};

// What bring-up makes of a head's calibration files (head type in, head type out: a v5
// head without a valid main file runs with the default calibration as head type 0x33).
// imager_files[1] is used only for heads with two imagers (head type above 15).
struct AppliedCalibration {
  SimulatorCalibration calibration;
  std::uint8_t head_type = 0;
};
[[nodiscard]] AppliedCalibration apply_calibration(std::string_view serial,
                                                   std::span<const std::uint8_t> flash_file,
                                                   std::span<const std::uint8_t> imager1_file,
                                                   std::span<const std::uint8_t> imager2_file,
                                                   std::uint8_t unit_type,
                                                   std::uint8_t head_type);

// A Tolva head's calibration block. The head mirrors it in the long status reply and at
// EEPROM address 0 (64 bytes, summing to 0 modulo 256); bytes 32 on also come on their
// own as the EEPROM read at 0x20.
struct TolvaCalibration {
  static constexpr std::size_t kBlockSize = 64;

  // Four printable ASCII characters, or empty when bytes 0-3 are not such text.
  std::string signature;
  // A block carrying its signature has been through calibration.
  bool calibrated = false;
  std::int16_t add_x = 0;
  std::int16_t add_y = 0;
  std::int16_t ppd_h = 0;
  std::int16_t ppd_v = 0;
  std::int16_t laser_x = 0;
  std::int16_t laser_y = 0;
  std::int16_t offset_x = 0;
  std::int16_t offset_y = 0;
  std::array<std::uint8_t, kBlockSize> raw{};

  // Signature, add and ppd values of a block of at least 28 bytes; the given bytes (up
  // to 64) are kept as the raw block.
  [[nodiscard]] static std::optional<TolvaCalibration> from_data(
      std::span<const std::uint8_t> data);
  // The whole 64-byte block: from_data plus the laser and offset values at 32-39.
  [[nodiscard]] static std::optional<TolvaCalibration> from_status_data(
      std::span<const std::uint8_t> data);
  // The EEPROM bytes from address 0x20 (block bytes 32 on, at least 8): laser and offset
  // values and the raw bytes they cover, over what base already holds.
  [[nodiscard]] static std::optional<TolvaCalibration> from_eeprom(
      std::span<const std::uint8_t> data, const TolvaCalibration& base);
  [[nodiscard]] static std::optional<TolvaCalibration> from_eeprom(
      std::span<const std::uint8_t> data) {
    return from_eeprom(data, TolvaCalibration{});
  }

  // Merges bytes into the raw block at offset (bytes beyond 63 are dropped), makes byte
  // 63 the checksum, decodes the fields again and returns the block to write.
  Bytes update(std::size_t offset, std::span<const std::uint8_t> bytes);

  [[nodiscard]] json to_json() const;
};

std::string to_string(const ServoPoint& point);
std::string to_string(const CameraPoint& point);
std::string to_string(const SimulatorServoOffsets& offsets);
std::string to_string(const SimulatorHeadCalibration& head);
std::string to_string(const SimulatorImagerCalibration& imager);
std::string to_string(const SimulatorCalibration& calibration);

}  // namespace bk

// Log lines print the records through to_string.
namespace bk::detail {
struct ToStringFormatter : fmt::formatter<std::string_view> {
  template <class T, class Context>
  auto format(const T& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::to_string(value), ctx);
  }
};
}  // namespace bk::detail

template <>
struct fmt::formatter<bk::ServoPoint> : bk::detail::ToStringFormatter {};
template <>
struct fmt::formatter<bk::CameraPoint> : bk::detail::ToStringFormatter {};
template <>
struct fmt::formatter<bk::SimulatorServoOffsets> : bk::detail::ToStringFormatter {};
template <>
struct fmt::formatter<bk::SimulatorHeadCalibration> : bk::detail::ToStringFormatter {};
template <>
struct fmt::formatter<bk::SimulatorImagerCalibration> : bk::detail::ToStringFormatter {};
template <>
struct fmt::formatter<bk::SimulatorCalibration> : bk::detail::ToStringFormatter {};
