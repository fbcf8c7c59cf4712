// The memories of a calibrated head as they leave the factory: the main EEPROM, the
// flash with the main calibration file, and each imager's flash with its calibration
// file and its small EEPROM. The values are fixed and named here so that tests can
// look for them in what the agent makes of a head.
#pragma once

#include <array>
#include <cstdint>

#include "simulator/frames.h"

namespace bk::headsim {

struct ServoPointValue {
  float angle;
  std::uint16_t servo;
};

struct CameraPointValue {
  float a;  // angle
  std::int16_t x, y;  // imager pixel, relative to the image centre
  float b, c;  // offset on the wall
};

namespace factory {

// Main EEPROM: servo offsets (head 1 x, y, head 2 x, y) and usage counters.
inline constexpr std::array<std::uint16_t, 4> kServoOffsets{9000, 7200, 9000, 7200};
inline constexpr std::uint32_t kHead1XServoUsage = 123456;  // bytes 9-11
inline constexpr std::uint32_t kHead2XServoUsage = 98765;   // bytes 12-14
inline constexpr std::uint32_t kTargetsPresented = 4321;    // bytes 15-17

// Main flash: an index record (length, checksum) on one page, the file from the next.
inline constexpr std::uint16_t kFlashIndexAddress = 0xD000;
inline constexpr std::uint16_t kFlashDataAddress = 0xD080;
inline constexpr std::size_t kFlashPageSize = 128;
inline constexpr std::size_t kFlashSize = 0x10000;

// Main calibration file.
inline constexpr std::uint8_t kAcousticRelease = 1;
inline constexpr std::uint8_t kServoTypeX = 2;
inline constexpr std::array<std::int16_t, 2> kServoOffsetX{120, -80};
// x, y, z, servo range x of each head.
inline constexpr std::array<std::array<float, 4>, 2> kHeadCalibration{{
    {-0.35f, 1.1f, 0.05f, 3.0f},
    {0.35f, 1.1f, 0.05f, 3.0f},
}};
// The x servo points of each head; a one-head box carries only head 1's.
inline constexpr std::array<std::array<ServoPointValue, 2>, 2> kServoPointsX{{
    {{{-1.3f, 4330}, {1.65f, 13140}}},
    {{{-1.25f, 4410}, {1.6f, 13020}}},
}};

// Imager flash: firmware below the calibration file, whose 16-byte header (length,
// imager type) sits at kImagerFileAddress; the file follows it.
inline constexpr std::size_t kImagerFlashSize = 4096;
inline constexpr std::size_t kImagerChunk = 16;  // imager flash is read and written in these
inline constexpr std::uint16_t kImagerFileAddress = 0x0800;
inline constexpr std::uint8_t kImagerFirmware = 0x21;
inline constexpr std::uint8_t kImagerHasFile = 0xC3;
inline constexpr std::array<std::uint8_t, 3> kImagerSignature{0x1E, 0x92, 0x05};

// Imager calibration files; imager 2 mirrors imager 1 in x.
inline constexpr std::array<float, 3> kLaserOffset1{1.5f, 0.02f, -0.1f};
inline constexpr std::array<float, 3> kLaserOffset2{-1.5f, 0.02f, -0.1f};
inline constexpr std::array<float, 3> kCameraOffset1{1.45f, 0.08f, -0.12f};
inline constexpr std::array<float, 3> kCameraOffset2{-1.45f, 0.08f, -0.12f};
inline constexpr std::array<float, 2> kLaserAlign{0.01f, -0.02f};
inline constexpr std::array<float, 3> kCameraAxis{0.0f, 0.0f, 1.0f};
inline constexpr std::array<float, 3> kCameraRight{1.0f, 0.0f, 0.0f};
inline constexpr float kServoRangeY = 2.5f;
inline constexpr std::int16_t kGain = 12;
inline constexpr std::int16_t kExposure = 73;
inline constexpr std::uint8_t kGainFlags = 1;
inline constexpr std::array<std::uint8_t, 3> kColourGain{20, 16, 24};  // red, green, blue
inline constexpr std::uint8_t kServoTypeY = 2;
inline constexpr std::array<std::int16_t, 2> kServoOffsetY{-40, 35};  // imager 1, 2
inline constexpr std::array<CameraPointValue, 8> kCameraPoints{{
    {-3.0f, -460, -320, 0.2f, -0.15f},
    {-1.8f, -100, -320, 0.05f, -0.15f},
    {-0.9f, 270, -320, -0.13f, -0.15f},
    {-0.1f, 270, -20, -0.13f, -0.01f},
    {0.8f, 270, 290, -0.13f, 0.14f},
    {1.9f, -100, 290, -0.05f, 0.14f},
    {2.6f, -460, 280, 0.2f, 0.14f},
    {-3.1f, -460, -20, 0.22f, -0.01f},
}};
inline constexpr std::array<ServoPointValue, 2> kServoPointsY{{{-0.75f, 4900}, {1.7f, 12700}}};

}  // namespace factory

// Main EEPROM image of 256 (v5) or 512 bytes whose byte sum is 0xAA.
Bytes initial_eeprom(std::size_t size);

// "BKC\0" file for a head of this type (two servo heads from 16 on).
Bytes main_calibration_file(std::uint8_t head_type);
// "BKI\0" file of imager 1 or 2.
Bytes imager_calibration_file(int imager);

// The whole main flash, erased (0xFF) apart from the calibration file when there is one.
Bytes initial_flash(std::uint8_t head_type, bool calibrated);
// One imager's flash, erased apart from its calibration file when there is one.
Bytes initial_imager_flash(int imager, std::uint8_t head_type, bool calibrated);
// One imager's 16-byte EEPROM: its head's y servo offset at 11-12, byte 15 making the
// sum 0xAA.
Bytes initial_imager_eeprom(int imager);

// The type nibble an imager reports and writes into its file header.
std::uint8_t imager_type(int imager, std::uint8_t head_type);

// The 8-bit sum of the bytes.
std::uint8_t byte_sum(const std::uint8_t* data, std::size_t size);

}  // namespace bk::headsim
