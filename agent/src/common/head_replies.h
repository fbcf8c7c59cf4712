// Pure decoders of the replies and reports a head sends, and encoders for the ones the
// head emulator builds. Each takes a whole frame ([length, code, payload…]) and returns a
// plain record, or nothing for a frame of another code or a length it cannot carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/head_codes.h"

namespace bk {

using FrameView = std::span<const std::uint8_t>;

// 0xCC, the answer to the hardware status request and a report of its own.
struct HardwareStatus {
  // Full: 7 bytes, battery and the microphone details. Battery: 4 bytes, a 16-bit battery
  // value. Other: any other length of 3 or more; only its first payload byte is known,
  // taken as the battery.
  enum class Form : std::uint8_t { Full, Battery, Other };
  Form form = Form::Full;
  std::uint16_t battery = 0;
  std::uint8_t mic = 0;
  std::uint8_t level = 0;
  std::uint8_t threshold = 0;
  std::uint8_t events = 0;
  bool operator==(const HardwareStatus&) const = default;
};
[[nodiscard]] std::optional<HardwareStatus> decode_hardware_status(FrameView frame);
// The Full form as [07 CC battery mic level threshold events] (battery's low byte), the
// Battery form as [04 CC lo hi]; the Other form is not built.
[[nodiscard]] Bytes encode_hardware_status(const HardwareStatus& status);

// 0xCF to the connection query [02 9F]: the head's WiFi address as "a.b.c.d" when it is
// on WiFi ([07 CF 01 a b c d]), else nothing.
[[nodiscard]] std::optional<std::string> decode_wifi_address(FrameView frame);
[[nodiscard]] Bytes encode_connection_answer(const std::optional<std::array<std::uint8_t, 4>>& address);

// 0x44 during bring-up: the identification forms (13, 14 or 122 bytes) or the full
// status block (70 bytes or more, other than 122).
struct StatusData {
  enum class Form : std::uint8_t { Identification, StatusBlock };
  Form form = Form::Identification;
  std::uint16_t firmware = 0;
  std::uint8_t bootloader = 0;
  // Identification form: byte 12; the head's idea of its head type.
  std::uint8_t head_type = 0;
  // Identification form with 12 or more payload bytes, and the status block.
  std::optional<std::uint8_t> unit_type;
  // Identification form: byte 3.
  std::uint8_t status_flags = 0;
  // Status block: byte 34, and the 64-byte block from byte 6 (its last byte makes the
  // block sum to 0).
  std::uint8_t acoustic_release = 0;
  Bytes block;
};
[[nodiscard]] std::optional<StatusData> decode_status_data(FrameView frame);
// The 8-bit sum of a status block.
[[nodiscard]] std::uint8_t byte_sum(FrameView bytes);

// 0x60: where the calibration file lies in the head's flash (9 bytes).
struct FlashFileInfo {
  std::uint16_t index_address = 0;
  std::uint16_t data_address = 0;
  std::uint16_t data_length = 0;
  // The frame ends one byte into the page size: its high byte is taken as 0.
  std::uint16_t page_size = 0;
  bool operator==(const FlashFileInfo&) const = default;
};
[[nodiscard]] std::optional<FlashFileInfo> decode_flash_file_info(FrameView frame);

// 0x77 (19 bytes): flag bit 0 or 1 per imager present, and the two 8-byte records.
struct ImagerInfo {
  std::uint8_t flags = 0;
  std::array<Bytes, 2> records;  // empty for an imager whose flag is clear
};
[[nodiscard]] std::optional<ImagerInfo> decode_imager_info(FrameView frame);

// 0xBB: the loudest the microphone heard.
[[nodiscard]] std::optional<std::uint8_t> decode_acoustic_peak(FrameView frame);

}  // namespace bk
