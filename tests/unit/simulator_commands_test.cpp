// The bytes of every command frame sent to a head, and the value of every frame code the
// agent and the head emulator share.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/head_codes.h"
#include "simulator/commands.h"

namespace {

using bk::Bytes;
using bk::SimulatorCommand;
using bk::SimulatorCommands;
using bk::SimulatorServoPoint;

// 0x10, 0x11, ... so a shifted or reordered byte shows in the comparison.
Bytes counting(std::size_t n, std::uint8_t first = 0x10) {
  Bytes out(n);
  // The cast wraps at 256, so long runs stay valid: with the default start, index 251 gives 0x10 +
  // 251 = 267, stored as 11.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The head is taken by value, so callers can pass a braced list of header bytes and get that copy
// back with the data appended.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The expected bytes are written out by hand, not built with the codes from head_codes.h, so a
// wrong constant there shows up here as well.
struct FrameCase {
  const char* name;
  Bytes built;
  Bytes expected;
};

// Multi-byte arguments use distinct high and low bytes (0x1234, 0xBEEF) so byte order
// and field order mistakes cannot cancel out.
TEST(SimulatorCommandFrames, FixedFramesMatchWireBytes) {
  // In every row the first byte is the length of the whole frame, itself included, and the second
  // is the code. Two-byte arguments go low byte first, so 0x1234 becomes 34 12. Some arguments
  // change the frame's shape: enable_events drops its last byte and shortens the length from 5 to
  // 4 when the extended flag is false, and read_firmware without a page leaves out the page bytes
  // even though one is passed.
  const std::vector<FrameCase> cases = {
      {"read_flash_file_info", SimulatorCommand::read_flash_file_info(), {0x02, 0x80}},
      {"read_flash_page", SimulatorCommand::read_flash_page(0x1234), {0x04, 0x80, 0x34, 0x12}},
      {"enable_events extended", SimulatorCommand::enable_events(0x01, 0x02, true, 0x03),
       {0x05, 0x8A, 0x01, 0x02, 0x03}},
      {"enable_events short", SimulatorCommand::enable_events(0x01, 0x02, false, 0x03),
       {0x04, 0x8A, 0x01, 0x02}},
      {"events", SimulatorCommand::events(0x07, 0x09), {0x04, 0x8A, 0x07, 0x09}},
      {"set_control", SimulatorCommand::set_control(0xA5), {0x03, 0x8D, 0xA5}},
      {"set_led_command on", SimulatorCommand::set_led_command(true), {0x03, 0x8D, 0x50}},
      {"set_led_command off", SimulatorCommand::set_led_command(false), {0x03, 0x8D, 0x40}},
      {"set_power_led_command", SimulatorCommand::set_power_led_command(),
       {0x04, 0x8D, 0xC0, 0x01}},
      {"request_status", SimulatorCommand::request_status(), {0x02, 0x84}},
      {"read_eeprom", SimulatorCommand::read_eeprom(0xBEEF), {0x04, 0x88, 0xEF, 0xBE}},
      {"read_servo_offsets", SimulatorCommand::read_servo_offsets(), {0x04, 0x88, 0x00, 0x00}},
      {"open_imager", SimulatorCommand::open_imager(2, 0x33), {0x05, 0x86, 0x02, 0x33, 0x00}},
      {"query_imagers", SimulatorCommand::query_imagers(0x01, 0x02), {0x04, 0x87, 0x01, 0x02}},
      {"program_imager_start imager 1 flag", SimulatorCommand::program_imager_start(1, true),
       {0x03, 0x8E, 0x00}},
      {"program_imager_start imager 2 no flag", SimulatorCommand::program_imager_start(2, false),
       {0x03, 0x8E, 0x81}},
      {"program_imager_end", SimulatorCommand::program_imager_end(), {0x02, 0x8E}},
      {"program_imager_read", SimulatorCommand::program_imager_read(0x1234),
       {0x04, 0x8E, 0x34, 0x12}},
      {"program_imager_read_signature", SimulatorCommand::program_imager_read_signature(2),
       {0x06, 0x8E, 0x01, 0x00, 0x00, 0x00}},
      {"read_firmware with page", SimulatorCommand::read_firmware(true, 0x1234),
       {0x04, 0x8F, 0x34, 0x12}},
      {"read_firmware without page", SimulatorCommand::read_firmware(false, 0x1234),
       {0x02, 0x8F}},
      {"request_bootloader_status", SimulatorCommand::request_bootloader_status(), {0x02, 0x8F}},
      {"imager_eeprom_read", SimulatorCommand::imager_eeprom_read(0x05), {0x03, 0x90, 0x05}},
      {"special_flags", SimulatorCommand::special_flags(0x81), {0x03, 0x94, 0x81}},
      {"request_hardware_status with arg", SimulatorCommand::request_hardware_status(true, 0x07),
       {0x03, 0x96, 0x07}},
      {"request_hardware_status without arg",
       SimulatorCommand::request_hardware_status(false, 0x07), {0x02, 0x96}},
      {"gun_motion", SimulatorCommand::gun_motion(0x02), {0x03, 0x9A, 0x02}},
      {"clear_trajectory", SimulatorCommand::clear_trajectory(0x03, 0xBEEF),
       {0x05, 0xA0, 0x03, 0xEF, 0xBE}},
      {"launch", SimulatorCommand::launch(0x06), {0x03, 0xA2, 0x06}},
      {"connection_query_command", SimulatorCommand::connection_query_command(), {0x02, 0x9F}},
      {"wifi_scan_command", SimulatorCommand::wifi_scan_command(), {0x03, 0x9F, 0x01}},
      {"wifi_info_command", SimulatorCommand::wifi_info_command(0x04), {0x04, 0x9F, 0x02, 0x04}},

      {"init_target_command", SimulatorCommands::init_target_command(), {0x02, 0x8C}},
      {"stop_servos_command", SimulatorCommands::stop_servos_command(), {0x02, 0x83}},
      {"stop_targets_command", SimulatorCommands::stop_targets_command(0x03), {0x03, 0x85, 0x03}},
      {"read_data_command", SimulatorCommands::read_data_command(0x1234, 0x20),
       {0x08, 0x88, 0x34, 0x12, 0x00, 0x00, 0x20, 0x00}},
      {"set_acoustic_release_threshold_command",
       SimulatorCommands::set_acoustic_release_threshold_command(0x42), {0x03, 0x8B, 0x42}},
      {"write_imager_data_command", SimulatorCommands::write_imager_data_command(1, 0x0A, 0x0B),
       {0x05, 0x86, 0x01, 0x0A, 0x0B}},
      {"open_imager_command", SimulatorCommands::open_imager_command(2, 0x33),
       {0x05, 0x86, 0x02, 0x33, 0x00}},
      {"read_imagers_command 0", SimulatorCommands::read_imagers_command(0),
       {0x04, 0x87, 0x01, 0x02}},
      {"read_imagers_command 1", SimulatorCommands::read_imagers_command(1),
       {0x04, 0x87, 0x01, 0x02}},
      {"read_imagers_command 2", SimulatorCommands::read_imagers_command(2),
       {0x04, 0x87, 0x03, 0x02}},
      {"read_imager_end", SimulatorCommands::read_imager_end(), {0x02, 0x8E}},
      {"read_imager_flash_page_command", SimulatorCommands::read_imager_flash_page_command(2),
       {0x03, 0x8E, 0x01}},
      {"read_imager_flash_addr_command",
       SimulatorCommands::read_imager_flash_addr_command(0x1234), {0x04, 0x8E, 0x34, 0x12}},
      {"read_imager_signature_command", SimulatorCommands::read_imager_signature_command(0x05),
       {0x06, 0x8E, 0x05, 0x00, 0x00, 0x00}},
      {"restart_command", SimulatorCommands::restart_command(0x02), {0x03, 0x99, 0x02}},
  };
  for (const auto& c : cases) {
    // The checks in this loop do not stop the test, so one run reports every frame that differs,
    // and the trace tells which row each report belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bk::hex_bytes(c.built), bk::hex_bytes(c.expected));
  }
}

// --- Frame codes ---------------------------------------------------------------------

// The agent and the emulator both take their codes from head_codes.h, so a wrong value
// there would pass every exchange between them; these literals come from the protocol's
// tables of command frames and of the frames a head sends.
TEST(HeadCodes, EveryCodeHasItsWireValue) {
  namespace code = bk::head_code;
  // The code comes from the shared header and wire is the literal it must equal; keeping both in
  // one row makes a mismatch easy to place.
  struct CodeCase {
    const char* name;
    std::uint8_t code;
    std::uint8_t wire;
  };
  // The list is kept by hand, so a code added to the header goes unchecked until it gets a row.
  // The first block holds commands, the second what a head sends. Values are distinct within a
  // block but not across them: 0x88 is both kEepromRead and kEepromReply, and 0x99 both kRestart
  // and kImagerEepromReply, so a code has meaning only together with its direction.
  const std::vector<CodeCase> cases = {
      {"kFlash", code::kFlash, 0x80},
      {"kPoint", code::kPoint, 0x81},
      {"kTargetData", code::kTargetData, 0x82},
      {"kStopServos", code::kStopServos, 0x83},
      {"kStatus", code::kStatus, 0x84},
      {"kStopTargets", code::kStopTargets, 0x85},
      {"kImager", code::kImager, 0x86},
      {"kImagerQuery", code::kImagerQuery, 0x87},
      {"kEepromRead", code::kEepromRead, 0x88},
      {"kEepromWrite", code::kEepromWrite, 0x89},
      {"kEvents", code::kEvents, 0x8A},
      {"kAcousticThreshold", code::kAcousticThreshold, 0x8B},
      {"kInitTarget", code::kInitTarget, 0x8C},
      {"kControl", code::kControl, 0x8D},
      {"kImagerFlash", code::kImagerFlash, 0x8E},
      {"kBootloaderStatus", code::kBootloaderStatus, 0x8F},
      {"kImagerEepromRead", code::kImagerEepromRead, 0x90},
      {"kImagerEepromWrite", code::kImagerEepromWrite, 0x91},
      {"kSpecialFlags", code::kSpecialFlags, 0x94},
      {"kHardwareStatus", code::kHardwareStatus, 0x96},
      {"kQuil", code::kQuil, 0x97},
      {"kWriteData", code::kWriteData, 0x98},
      {"kRestart", code::kRestart, 0x99},
      {"kGunMotion", code::kGunMotion, 0x9A},
      {"kOled", code::kOled, 0x9B},
      {"kWifi", code::kWifi, 0x9F},
      {"kClearTrajectory", code::kClearTrajectory, 0xA0},
      {"kTrajectoryUpload", code::kTrajectoryUpload, 0xA1},
      {"kLaunch", code::kLaunch, 0xA2},

      {"kTrajectoryReply", code::kTrajectoryReply, 0x11},
      {"kStatusReply", code::kStatusReply, 0x44},
      {"kAck", code::kAck, 0x55},
      {"kFlashInfoReply", code::kFlashInfoReply, 0x60},
      {"kFlashPageReply", code::kFlashPageReply, 0x66},
      {"kImagerInfoReply", code::kImagerInfoReply, 0x77},
      {"kEepromReply", code::kEepromReply, 0x88},
      {"kImagerEepromReply", code::kImagerEepromReply, 0x99},
      {"kEvent", code::kEvent, 0xAA},
      {"kGunAdapterData", code::kGunAdapterData, 0xAB},
      {"kAcousticPeakReply", code::kAcousticPeakReply, 0xBB},
      {"kHardwareStatusReply", code::kHardwareStatusReply, 0xCC},
      {"kWifiReply", code::kWifiReply, 0xCF},
      {"kImagerSignatureReply", code::kImagerSignatureReply, 0xE0},
      {"kImagerFlashReply", code::kImagerFlashReply, 0xEE},
      {"kBootloaderStatusReply", code::kBootloaderStatusReply, 0xF0},
      {"kPoweredOff", code::kPoweredOff, 0xFE},
      {"kError", code::kError, 0xFF},

      {"wifi_request::kScan", bk::wifi_request::kScan, 0x01},
      {"wifi_request::kNetworkInfo", bk::wifi_request::kNetworkInfo, 0x02},
      {"wifi_request::kConnect", bk::wifi_request::kConnect, 0x03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Widened to int so that a mismatch prints as numbers; a std::uint8_t would be treated as a
    // character.
    EXPECT_EQ(int{c.code}, int{c.wire});
  }
  // Only the two error replies reach a waiter whatever it awaits.
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    // All 256 byte values are tried, so a reply code wrongly taken for an error fails here too.
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    EXPECT_EQ(code::is_error_reply(static_cast<std::uint8_t>(value)), value == 0xFE || value == 0xFF);
  }
}

// --- Tri-state control byte ---------------------------------------------------------

struct TriStateCase {
  // For both inputs 0 means off, 1 means on and 2 means leave as it is; expected is the third byte
  // of the control frame.
  std::uint8_t first;
  std::uint8_t second;
  std::uint8_t expected;
};

// Each laser has a value bit and a change bit that says the value counts. The first uses 0x01 and
// 0x04, the second 0x02 and 0x08. So {2, 1} sends nothing for the first and 0x08 + 0x02 = 0x0A for
// the second, while {0, 0} sends both change bits with no value, 0x0C. The table holds eight of
// the nine combinations; {0, 2} has no row.
TEST(SimulatorCommandControl, ControlLasersLeavesUnchangedForTwo) {
  const std::vector<TriStateCase> cases = {
      {2, 1, 0x0A}, {1, 2, 0x05}, {2, 2, 0x00}, {0, 0, 0x0C},
      {1, 1, 0x0F}, {0, 1, 0x0E}, {1, 0, 0x0D}, {2, 0, 0x08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << int(c.first) << " second " << int(c.second));
    EXPECT_EQ(SimulatorCommand::control_lasers(c.first, c.second), (Bytes{0x03, 0x8D, c.expected}));
  }
}

// The same scheme as for the lasers, four bits higher: red uses 0x10 and 0x40, green 0x20 and
// 0x80. {1, 0} gives 0x10 + 0x40 + 0x80 = 0xD0. The halves do not overlap, so a LED frame carries
// no laser change bit. Red alone, 0x50 and 0x40, gives the same bytes as set_led_command on and
// off.
TEST(SimulatorCommandControl, RedGreenLedLeavesUnchangedForTwo) {
  const std::vector<TriStateCase> cases = {
      {1, 1, 0xF0}, {0, 0, 0xC0}, {2, 1, 0xA0}, {2, 0, 0x80},
      {1, 2, 0x50}, {0, 2, 0x40}, {2, 2, 0x00}, {1, 0, 0xD0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "red " << int(c.first) << " green " << int(c.second));
    EXPECT_EQ(SimulatorCommand::set_redgreen_led_command(c.first, c.second),
              (Bytes{0x03, 0x8D, c.expected}));
  }
}

// Here 2 does not mean unchanged as it does in control_lasers: the state's two low bits are copied
// and 0x04 is added, so 2 gives 0x06. For 0xF1 the low bits are 01, which gives 0x05; without the
// mask the high bits would land on the red and green LEDs.
TEST(SimulatorCommandControl, ControlLaserAlwaysSetsChangeBitAndKeepsTwoLowBits) {
  EXPECT_EQ(SimulatorCommand::control_laser(0), (Bytes{0x03, 0x8D, 0x04}));
  EXPECT_EQ(SimulatorCommand::control_laser(1), (Bytes{0x03, 0x8D, 0x05}));
  EXPECT_EQ(SimulatorCommand::control_laser(2), (Bytes{0x03, 0x8D, 0x06}));
  // Higher bits of the state must not leak into the LED bits.
  EXPECT_EQ(SimulatorCommand::control_laser(0xF1), (Bytes{0x03, 0x8D, 0x05}));
}

// --- Frames carrying data -----------------------------------------------------------

TEST(SimulatorCommandData, WriteFlashCarriesPageAndData) {
  const Bytes data = counting(60);
  const auto frame = SimulatorCommand::write_flash(0x0102, data);
  // The builders that take data return an optional, which is empty when the data does not fit. The
  // test has to stop here on an empty one, because the lines below dereference it.
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 64u);
  // The page goes low byte first, 0x0102 as 02 01, and the length is 4 header bytes + 60 data
  // bytes = 64.
  EXPECT_EQ(*frame, concat({64, 0x80, 0x02, 0x01}, data));
}

TEST(SimulatorCommandData, LengthByteWrapsToZeroAtFullSizeAndLargerDataIsRefused) {
  // The header takes 4 bytes, so 252 data bytes make a frame of 256, whose length byte wraps to 0.
  // One byte more would make 257 and a length byte of 1, which looks like a very short frame, so
  // that size is refused.
  const auto full = SimulatorCommand::write_flash(7, counting(252));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 256u);
  EXPECT_EQ((*full)[0], 0x00);
  // The last byte sent is the last one given, 267 cut to 11, which shows that the data was not
  // shortened to fit.
  EXPECT_EQ(full->back(), static_cast<std::uint8_t>(0x10 + 251));
  EXPECT_FALSE(SimulatorCommand::write_flash(7, counting(253)));

  EXPECT_TRUE(SimulatorCommand::write_eeprom(7, counting(252)));
  EXPECT_FALSE(SimulatorCommand::write_eeprom(7, counting(253)));
  EXPECT_TRUE(SimulatorCommand::imager_eeprom_write(1, 2, counting(252)));
  EXPECT_FALSE(SimulatorCommand::imager_eeprom_write(1, 2, counting(253)));
  // The two extra address bytes of code 0x98 take room from the data.
  EXPECT_TRUE(SimulatorCommand::write_data(0x98, 7, counting(250)));
  EXPECT_FALSE(SimulatorCommand::write_data(0x98, 7, counting(251)));
  // This header takes 12 bytes, so the limit is 256 - 12 = 244. The limit follows the whole frame,
  // so a longer header means less data.
  EXPECT_TRUE(SimulatorCommand::quil_command(counting(244)));
  EXPECT_FALSE(SimulatorCommand::quil_command(counting(245)));
}

TEST(SimulatorCommandData, WriteDataAddsTwoZeroAddressBytesOnlyForCode98) {
  const Bytes data = counting(3);
  // Length 9 is 6 header bytes + 3 data bytes. With code 0x89 the two zero bytes are gone and the
  // length is 7.
  EXPECT_EQ(SimulatorCommand::write_data(0x98, 0x1234, data),
            concat({0x09, 0x98, 0x34, 0x12, 0x00, 0x00}, data));
  EXPECT_EQ(SimulatorCommand::write_data(0x89, 0x1234, data),
            concat({0x07, 0x89, 0x34, 0x12}, data));
  // write_eeprom must give the same bytes as write_data with code 0x89, so a change to one has to
  // keep the other in step.
  EXPECT_EQ(SimulatorCommand::write_eeprom(0x1234, data), concat({0x07, 0x89, 0x34, 0x12}, data));
}

TEST(SimulatorCommandData, ImagerEepromWriteCarriesBothFieldsAndData) {
  const Bytes data = counting(5);
  // The two arguments are single bytes sent in the order given, so 4 header bytes + 5 data bytes
  // make the length 9.
  EXPECT_EQ(SimulatorCommand::imager_eeprom_write(0x0A, 0x0B, data),
            concat({0x09, 0x91, 0x0A, 0x0B}, data));
}

TEST(SimulatorCommandData, QuilCommandHasNineZeroBytesBeforeData) {
  const Bytes data = counting(5, 0xE0);
  const auto frame = SimulatorCommand::quil_command(data);
  ASSERT_TRUE(frame);
  // Length, code and 0x04 make 3 bytes, the nine zeroes bring the header to 12, and 5 data bytes
  // make 17, which is 0x11.
  EXPECT_EQ(frame->size(), 17u);
  EXPECT_EQ(*frame, concat({0x11, 0x97, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data));
}

TEST(SimulatorCommandData, ProgramImagerWriteTakesExactlySixteenBytes) {
  // Shorter data is refused instead of padded, and longer data instead of cut; empty data is
  // refused as well.
  EXPECT_FALSE(SimulatorCommand::program_imager_write(0x1234, counting(15)));
  EXPECT_FALSE(SimulatorCommand::program_imager_write(0x1234, counting(17)));
  EXPECT_FALSE(SimulatorCommand::program_imager_write(0x1234, Bytes{}));
  const Bytes data = counting(16);
  // An optional compares equal to plain bytes only if it holds a value, so this also checks that
  // 16 bytes are accepted. The length is 4 + 16 = 20, or 0x14.
  EXPECT_EQ(SimulatorCommand::program_imager_write(0x1234, data),
            concat({0x14, 0x8E, 0x34, 0x12}, data));
}

// --- Wi-Fi connect ------------------------------------------------------------------

Bytes field(const std::string& text) {
  Bytes out(32, 0);
  // Copies at most 32 bytes and leaves the rest zero. A text of 32 bytes or more fills the field
  // with no zero after it. The type of std::min is spelled out because 32 and size() have
  // different types.
  std::copy(text.begin(), text.begin() + std::min<std::ptrdiff_t>(32, text.size()), out.begin());
  return out;
}

TEST(SimulatorCommandWifi, ConnectWithoutPasswordZeroFillsTheRest) {
  const Bytes frame = SimulatorCommand::wifi_connect_command("HomeWiFi", std::nullopt);
  // The size does not depend on the texts: 4 header bytes + 32 for the name + 32 for the password
  // = 68, or 0x44. A missing password still takes up its field, as zeroes.
  ASSERT_EQ(frame.size(), 68u);
  Bytes expected = {0x44, 0x9F, 0x03, 0x00, 'H', 'o', 'm', 'e', 'W', 'i', 'F', 'i'};
  expected.resize(68, 0);
  EXPECT_EQ(frame, expected);
}

TEST(SimulatorCommandWifi, PasswordStartsAtOffset36AndLongTextsAreCut) {
  const std::string long_ssid(40, 'S');
  // The first 32 characters fill the field exactly, so if the cut came late or not at all, part of
  // OVERFLOW would show in the frame.
  const std::string long_password = std::string(32, 'p') + "OVERFLOW";
  struct Case {
    std::string ssid;
    std::optional<std::string> password;
  };
  // An empty password leaves its field all zero, so on the wire it looks the same as no password
  // at all.
  const std::vector<Case> cases = {
      {"HomeWiFi", "secret12"},
      {long_ssid, "pw"},
      {"net", long_password},
      {"net", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid + " / " + c.password.value_or("(none)"));
    const Bytes frame = SimulatorCommand::wifi_connect_command(c.ssid, c.password);
    // Every row needs a password because it is dereferenced here; the missing one has its own test
    // above. The name's field ends at 4 + 32 = 36, where the password starts.
    const Bytes expected =
        concat(concat({0x44, 0x9F, 0x03, 0x00}, field(c.ssid)), field(*c.password));
    EXPECT_EQ(frame, expected);
  }
}

// --- Servo points -------------------------------------------------------------------

TEST(SimulatorCommandPoints, ServoPointWireEncodingPutsLaserInTopBitOfYHigh) {
  // The values are x, y, head and laser. Both coordinates go low byte first and the laser adds
  // 0x80 to the high byte of y: 0x56 becomes 0xD6. The head number is not among the four bytes; a
  // point's place in the frame tells which head it is for. The extra parentheses keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ((SimulatorServoPoint{0x1234, 0x5678, 1, true}.wire()),
            (std::array<std::uint8_t, 4>{0x34, 0x12, 0x78, 0xD6}));
  EXPECT_EQ((SimulatorServoPoint{0x1234, 0x5678, 1, false}.wire()),
            (std::array<std::uint8_t, 4>{0x34, 0x12, 0x78, 0x56}));
}

TEST(SimulatorCommandPoints, PointBothPacksLaserIntoBit15OfY) {
  // Each head's laser marks its own y and nothing else: here 0x0304 is sent as 04 83 while 0x0708
  // stays 08 07, and the next check has it the other way round.
  EXPECT_EQ(SimulatorCommand::point_both(0x0102, 0x0304, true, 0x0506, 0x0708, false),
            (Bytes{0x0A, 0x81, 0x02, 0x01, 0x04, 0x83, 0x06, 0x05, 0x08, 0x07}));
  EXPECT_EQ(SimulatorCommand::point_both(0x0102, 0x0304, false, 0x0506, 0x0708, true),
            (Bytes{0x0A, 0x81, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x87}));
}

TEST(SimulatorCommandPoints, SimPointOrderChoosesWhichHeadGoesFirst) {
  // The points are listed out of order on purpose, with head 2 before head 1, so the result has to
  // follow the head number and not the position in the list.
  const std::vector<SimulatorServoPoint> points = {
      {0x0300, 0x0301, 3, false},  // no such slot: ignored
      {0x0201, 0x0202, 2, true},
      {0x0101, 0x0102, 1, false},
      {0x0F0F, 0x0F0F, 1, true},  // a second point for head 1: the first one wins
  };
  // Order 0 puts head 1 first: 0x0101 and 0x0102 give 01 01 02 01, then head 2 gives 01 02 02 82
  // with its laser on. Order 1 swaps the two groups of four bytes and changes nothing inside them.
  EXPECT_EQ(SimulatorCommands::sim_point_command(points, 0),
            (Bytes{0x0A, 0x81, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x02, 0x82}));
  EXPECT_EQ(SimulatorCommands::sim_point_command(points, 1),
            (Bytes{0x0A, 0x81, 0x01, 0x02, 0x02, 0x82, 0x01, 0x01, 0x02, 0x01}));
}

// The frame stays 10 bytes long, so the remaining head keeps its place. The four zeroes are also
// what a point at 0, 0 with the laser off would send, so the frame cannot tell a missing head from
// one aimed there.
TEST(SimulatorCommandPoints, SimPointSendsZeroesForAMissingHead) {
  const std::vector<SimulatorServoPoint> only_head_2 = {{0x0201, 0x0202, 2, true}};
  EXPECT_EQ(SimulatorCommands::sim_point_command(only_head_2, 0),
            (Bytes{0x0A, 0x81, 0, 0, 0, 0, 0x01, 0x02, 0x02, 0x82}));
  EXPECT_EQ(SimulatorCommands::sim_point_command(only_head_2, 1),
            (Bytes{0x0A, 0x81, 0x01, 0x02, 0x02, 0x82, 0, 0, 0, 0}));
  EXPECT_EQ(SimulatorCommands::sim_point_command({}, 0), (Bytes{0x0A, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// --- Imager command -----------------------------------------------------------------

TEST(SimulatorCommandsImager, ImagerCommandPrefersValueAThenBAndNeedsOne) {
  // The flag before each value says whether it is given. Value A turns 0x40 into 0x41 and value B
  // turns it into 0x42, so the fourth byte tells which kind the fifth one is. One frame has room
  // for one value, so with both given B is dropped.
  EXPECT_EQ(SimulatorCommands::imager_command(2, 0x40, true, 0xAA, false, 0xBB),
            (Bytes{0x05, 0x86, 0x02, 0x41, 0xAA}));
  EXPECT_EQ(SimulatorCommands::imager_command(2, 0x40, false, 0xAA, true, 0xBB),
            (Bytes{0x05, 0x86, 0x02, 0x42, 0xBB}));
  EXPECT_EQ(SimulatorCommands::imager_command(2, 0x40, true, 0xAA, true, 0xBB),
            (Bytes{0x05, 0x86, 0x02, 0x41, 0xAA}));
  // With neither value there is nothing to send, so the result is empty and callers must check it
  // before use.
  EXPECT_EQ(SimulatorCommands::imager_command(2, 0x40, false, 0xAA, false, 0xBB), std::nullopt);
}

}  // namespace
