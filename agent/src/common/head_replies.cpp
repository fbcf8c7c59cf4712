/*
 * Turns head frames into records and builds the hardware status and connection answers. Each
 * decoder checks the code and the span's size before it reads any payload, and returns nothing on
 * a mismatch. Where one code covers several layouts, the frame's size picks the layout. The
 * helpers at the top do no size checks of their own beyond the code test.
 */
#include "common/head_replies.h"

#include <numeric>

namespace bk {

namespace {

// Low byte first: 34 12 reads as 0x1234. The caller must have checked that at + 1 is inside the
// frame.
std::uint16_t u16(FrameView f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | f[at + 1] << 8);
}

bool has_code(FrameView f, std::uint8_t code) { return f.size() >= 2 && f[1] == code; }

}  // namespace

std::optional<HardwareStatus> decode_hardware_status(FrameView f) {
  if (!has_code(f, head_code::kHardwareStatusReply) || f.size() < 3) return std::nullopt;
  HardwareStatus status;
  // The span's size decides the form; the length byte f[0] is not consulted.
  if (f.size() == 7) {
    status.form = HardwareStatus::Form::Full;
    status.battery = f[2];
    status.mic = f[3];
    status.level = f[4];
    status.threshold = f[5];
    status.events = f[6];
  } else if (f.size() == 4) {
    // The short form's battery is a little-endian 16-bit value, like every multi-byte
    // number the head sends.
    status.form = HardwareStatus::Form::Battery;
    status.battery = u16(f, 2);
  } else {
    status.form = HardwareStatus::Form::Other;
    status.battery = f[2];
  }
  return status;
}

Bytes encode_hardware_status(const HardwareStatus& s) {
  if (s.form == HardwareStatus::Form::Battery) {
    // A battery of 300 goes out as 2C 01, which decode_hardware_status reads back as 300.
    return {4, head_code::kHardwareStatusReply, static_cast<std::uint8_t>(s.battery),
            static_cast<std::uint8_t>(s.battery >> 8)};
  }
  return {7, head_code::kHardwareStatusReply, static_cast<std::uint8_t>(s.battery), s.mic, s.level,
          s.threshold, s.events};
}

std::optional<std::string> decode_wifi_address(FrameView f) {
  // A zero in byte 2 means no address. The 3-byte answer that encode_connection_answer builds
  // without one already fails the size test.
  if (f.size() < 7 || f[0] <= 2 || f[1] != head_code::kWifiReply || f[2] == 0) return std::nullopt;
  return std::to_string(f[3]) + '.' + std::to_string(f[4]) + '.' + std::to_string(f[5]) + '.' +
         std::to_string(f[6]);
}

Bytes encode_connection_answer(const std::optional<std::array<std::uint8_t, 4>>& address) {
  if (!address) return {3, head_code::kWifiReply, 0};
  const auto& a = *address;
  return {7, head_code::kWifiReply, 1, a[0], a[1], a[2], a[3]};
}

std::optional<StatusData> decode_status_data(FrameView f) {
  if (!has_code(f, head_code::kStatusReply)) return std::nullopt;
  const std::size_t n = f.size();
  StatusData data;
  // Tested before the status block, since 122 would also pass the n >= 70 test below.
  if (n == 13 || n == 14 || n == 122) {
    data.form = StatusData::Form::Identification;
    data.firmware = f[10];
    data.bootloader = f[11];
    data.head_type = f[12];
    // Counts payload bytes after length and code: a 13-byte frame has 11 and no byte 13, so
    // unit_type stays empty.
    if (n - 2 >= 12) data.unit_type = f[13];
    data.status_flags = f[3];
    return data;
  }
  if (n >= 70) {
    data.form = StatusData::Form::StatusBlock;
    data.firmware = u16(f, 2);
    data.bootloader = f[4];
    data.unit_type = f[5];
    data.acoustic_release = f[34];
    // Copies bytes 6 to 69. The sum is not checked here; byte_sum over the block gives it.
    data.block.assign(f.begin() + 6, f.begin() + 70);
    return data;
  }
  return std::nullopt;
}

// Wraps at 8 bits on each addition, so FF and 02 sum to 01; an empty view gives 0.
std::uint8_t byte_sum(FrameView bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                         [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a + b); });
}

std::optional<FlashFileInfo> decode_flash_file_info(FrameView f) {
  if (!has_code(f, head_code::kFlashInfoReply) || f.size() != 9) return std::nullopt;
  return FlashFileInfo{u16(f, 2), u16(f, 4), u16(f, 6), f[8]};
}

std::optional<ImagerInfo> decode_imager_info(FrameView f) {
  if (!has_code(f, head_code::kImagerInfoReply) || f.size() < 19) return std::nullopt;
  ImagerInfo info;
  info.flags = f[2];
  // The record positions are fixed: with flags 2, records[0] stays empty and records[1] still
  // comes from bytes 11 to 18. Hence 19 bytes are required even for one imager.
  if (info.flags & 1) info.records[0].assign(f.begin() + 3, f.begin() + 11);
  if (info.flags & 2) info.records[1].assign(f.begin() + 11, f.begin() + 19);
  return info;
}

std::optional<std::uint8_t> decode_acoustic_peak(FrameView f) {
  if (!has_code(f, head_code::kAcousticPeakReply) || f.size() < 3) return std::nullopt;
  return f[2];
}

}  // namespace bk
