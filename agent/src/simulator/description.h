// The head description clients see ({"response": "simulator", ...}), its parts, and the
// shot box of an imager. Pure functions of what the agent learnt about a head, so every
// member can be checked without a head.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/head_identity.h"
#include "simulator/calibration.h"
#include "simulator/frames.h"

namespace bk {

using json = nlohmann::json;

// Everything bring-up learns about a head that the description reports.
struct HeadCalibrationData {
  // The main calibration record with its imager and head calibrations; absent for Tolva
  // heads and heads still in bring-up.
  std::optional<SimulatorCalibration> calibration;
  std::optional<TolvaCalibration> tolva;
  // The main EEPROM as read at bring-up.
  Bytes eeprom_image;
  std::optional<SimulatorServoOffsets> servo_offsets;
  // The 8-byte imager information records, empty when the head did not send one.
  Bytes imager_info[2];
  // The data kept for each imager: usage counters at bytes 5-7 (y servo) and 8-10
  // (laser), counted only when at least 12 bytes were kept.
  Bytes imager_data[2];
  // The status-flags byte of the identification-form status reply.
  std::optional<std::uint8_t> status_flags;
  // The data of the v5 flash page 0xD000.
  std::optional<Bytes> flash_index;
  std::optional<std::string> tolva_serial;
  std::optional<std::string> eeprom_serial;
  // The status byte kept from the full status block.
  std::uint8_t acoustic_release = 0;
};

// How far the head got and how it is linked; the link members are absent without a link.
struct HeadLinkStatus {
  std::uint8_t state = 0;
  std::optional<std::string> connection_type;
  std::optional<std::vector<std::string>> alt_connection_types;
};

// Wear counters of a head's servos and lasers, and how many targets it presented.
struct SimulatorUsage {
  std::uint32_t target_count = 0;
  std::uint32_t head1_x_servo = 0;
  std::uint32_t head1_y_servo = 0;
  std::uint32_t head1_laser = 0;
  std::uint32_t head2_x_servo = 0;
  std::uint32_t head2_y_servo = 0;
  std::uint32_t head2_laser = 0;

  [[nodiscard]] json to_json() const;
  bool operator==(const SimulatorUsage&) const = default;
};

// Nothing when the EEPROM image has 32 bytes or fewer (not read, or a Tolva block).
[[nodiscard]] std::optional<SimulatorUsage> usage_of(std::span<const std::uint8_t> eeprom_image,
                                                     std::span<const std::uint8_t> imager1_data,
                                                     std::span<const std::uint8_t> imager2_data);

// Points first .. first + count - 1 as [{"angle", "servo"}, ...]; null for an empty list,
// and null with a warning when the list is too short.
[[nodiscard]] json servo_points_json(const std::vector<ServoPoint>& points, std::size_t first,
                                     std::size_t count);

// {"x", "y", "z"} / {"x", "y"}; a value that is not finite is null.
[[nodiscard]] json xyz_json(float x, float y, float z);
[[nodiscard]] json xy_json(float x, float y);

// One imager (index 0 or 1) with the head calibration of the same index; the firmware
// version comes from the imager information records.
[[nodiscard]] json imager_json(std::size_t index, const SimulatorImagerCalibration& imager,
                               const SimulatorHeadCalibration& head,
                               const Bytes (&imager_info)[2]);

// The head description: the common members, then either the calibration members (when
// a main calibration record exists, valid or not) or the Tolva members.
[[nodiscard]] json head_description(const HeadIdentity& identity, const HeadLinkStatus& link,
                                    const HeadCalibrationData& data);

// The box an imager saw a shot in, from the first five bytes of its shot data. The
// encoding depends on the imager type (byte 1 of imager 1's information record).
// Missing data bytes count as 0.
[[nodiscard]] json imager_data_as_json(std::span<const std::uint8_t> d, std::uint8_t imager,
                                       std::uint32_t frame, const Bytes& imager1_info);

}  // namespace bk
