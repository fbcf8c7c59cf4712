// The head frame protocol's codes. Every frame, both ways, is [length, code, payload…]
// with the length counting the whole frame (0 means 256). Shared by the agent and the
// head emulator, so both speak from one list.
#pragma once

#include <cstdint>
#include <vector>

namespace bk {

using Bytes = std::vector<std::uint8_t>;

namespace head_code {

// Commands to the head.
inline constexpr std::uint8_t kFlash = 0x80;  // file information, page read and write
inline constexpr std::uint8_t kPoint = 0x81;  // aims both servo heads at once
inline constexpr std::uint8_t kTargetData = 0x82;  // streamed trajectory points
inline constexpr std::uint8_t kStopServos = 0x83;
inline constexpr std::uint8_t kStatus = 0x84;  // identification and status data
inline constexpr std::uint8_t kStopTargets = 0x85;  // also carries hits
inline constexpr std::uint8_t kImager = 0x86;  // opens an imager, sets its registers
inline constexpr std::uint8_t kImagerQuery = 0x87;
inline constexpr std::uint8_t kEepromRead = 0x88;  // a block, or a count in the long form
inline constexpr std::uint8_t kEepromWrite = 0x89;
inline constexpr std::uint8_t kEvents = 0x8A;  // which events the head reports
inline constexpr std::uint8_t kAcousticThreshold = 0x8B;
inline constexpr std::uint8_t kInitTarget = 0x8C;  // before the first data of a fresh launch
inline constexpr std::uint8_t kControl = 0x8D;  // lasers, LEDs
inline constexpr std::uint8_t kImagerFlash = 0x8E;  // imager flash programming and reads
inline constexpr std::uint8_t kBootloaderStatus = 0x8F;  // also the firmware read-back
inline constexpr std::uint8_t kImagerEepromRead = 0x90;
inline constexpr std::uint8_t kImagerEepromWrite = 0x91;
inline constexpr std::uint8_t kSpecialFlags = 0x94;  // bring-up sends 1 once calibrated
inline constexpr std::uint8_t kHardwareStatus = 0x96;  // battery, microphone, event flags
inline constexpr std::uint8_t kQuil = 0x97;  // passed on to the gun-mounted adapter
// The Tolva's EEPROM write: its address has 32 bits (two zero bytes follow the 16).
inline constexpr std::uint8_t kWriteData = 0x98;
inline constexpr std::uint8_t kRestart = 0x99;  // into the bootloader (bit 0) or the application
inline constexpr std::uint8_t kGunMotion = 0x9A;  // gun-motion stream on or off
inline constexpr std::uint8_t kOled = 0x9B;
inline constexpr std::uint8_t kWifi = 0x9F;  // the first payload byte says what (wifi_request)
// v5 heads take a whole trajectory before the launch instead of a stream.
inline constexpr std::uint8_t kClearTrajectory = 0xA0;
inline constexpr std::uint8_t kTrajectoryUpload = 0xA1;
inline constexpr std::uint8_t kLaunch = 0xA2;

// Replies and frames the head sends by itself.
inline constexpr std::uint8_t kTrajectoryReply = 0x11;
inline constexpr std::uint8_t kStatusReply = 0x44;
inline constexpr std::uint8_t kAck = 0x55;
inline constexpr std::uint8_t kFlashInfoReply = 0x60;
inline constexpr std::uint8_t kFlashPageReply = 0x66;
inline constexpr std::uint8_t kImagerInfoReply = 0x77;
inline constexpr std::uint8_t kEepromReply = 0x88;
inline constexpr std::uint8_t kImagerEepromReply = 0x99;
inline constexpr std::uint8_t kEvent = 0xAA;
inline constexpr std::uint8_t kGunAdapterData = 0xAB;
inline constexpr std::uint8_t kAcousticPeakReply = 0xBB;
inline constexpr std::uint8_t kHardwareStatusReply = 0xCC;
inline constexpr std::uint8_t kWifiReply = 0xCF;
// The imager signature reply; the agent also takes it as a keep-alive.
inline constexpr std::uint8_t kImagerSignatureReply = 0xE0;
inline constexpr std::uint8_t kImagerFlashReply = 0xEE;
inline constexpr std::uint8_t kBootloaderStatusReply = 0xF0;
// A head that switched itself off answers with this.
inline constexpr std::uint8_t kPoweredOff = 0xFE;
inline constexpr std::uint8_t kError = 0xFF;

// The error replies, handed to whoever waits whatever code was awaited.
constexpr bool is_error_reply(std::uint8_t code) { return code == kPoweredOff || code == kError; }

}  // namespace head_code

// The first payload byte of a head_code::kWifi request; the connection query has none.
// The head's kWifiReply to a network-info or connect request repeats it.
namespace wifi_request {
inline constexpr std::uint8_t kScan = 0x01;
inline constexpr std::uint8_t kNetworkInfo = 0x02;
inline constexpr std::uint8_t kConnect = 0x03;
}  // namespace wifi_request

// The length byte of a frame of `size` bytes (256 is written as 0).
constexpr std::uint8_t frame_length_byte(std::size_t size) {
  return static_cast<std::uint8_t>(size & 0xFF);
}

}  // namespace bk
