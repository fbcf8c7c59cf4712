#include "simulator/commands.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace bk {

namespace {

// The most a one-byte length can express once 0 stands for 256.
constexpr std::size_t kMaxFrame = 256;

constexpr std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

// Length byte, code, fixed fields, then data. A 256-byte frame has length byte 0.
std::optional<Bytes> frame_with_data(std::uint8_t code, std::initializer_list<std::uint8_t> fields,
                                     std::span<const std::uint8_t> data) {
  const std::size_t total = 2 + fields.size() + data.size();
  if (total > kMaxFrame) return std::nullopt;
  Bytes out;
  out.reserve(total);
  out.push_back(frame_length_byte(total));
  out.push_back(code);
  out.insert(out.end(), fields);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// With no fields this gives a two-byte frame, such as 0x02, 0x84 for the status request.
Bytes frame(std::uint8_t code, std::initializer_list<std::uint8_t> fields = {}) {
  // Fixed frames are far below the limit, so this cannot refuse.
  return *frame_with_data(code, fields, {});
}

// The control byte of head_code::kControl: each output has an "on" bit and a "change" bit; an
// output whose change bit is clear keeps its state.
namespace control {
constexpr std::uint8_t kLaser1On = 0x01;
constexpr std::uint8_t kLaser2On = 0x02;
constexpr std::uint8_t kLaser1Change = 0x04;
constexpr std::uint8_t kLaser2Change = 0x08;
constexpr std::uint8_t kRedOn = 0x10;
constexpr std::uint8_t kGreenOn = 0x20;
constexpr std::uint8_t kRedChange = 0x40;
constexpr std::uint8_t kGreenChange = 0x80;
}  // namespace control

// Tri-state: 2 leaves the output alone (adds nothing), else the "change" bit plus on/off.
constexpr std::uint8_t tri_state(std::uint8_t state, std::uint8_t change, std::uint8_t on) {
  // Apart from 2, only the lowest bit counts: 0 gives the change bit alone, while 1 and 3 give
  // change and on.
  if (state == 2) return 0;
  return static_cast<std::uint8_t>(change | ((state & 1) ? on : 0));
}

}  // namespace

// The laser flag travels in the top bit of y, so y itself must stay below 0x8000. With x 0x0123, y
// 0x0456 and the laser on, the bytes are 0x23, 0x01, 0x56, 0x84.
std::array<std::uint8_t, 4> SimulatorServoPoint::wire() const {
  return {lo(x), hi(x), lo(y), static_cast<std::uint8_t>(hi(y) | (laser ? 0x80 : 0))};
}

// --- SimulatorCommand --------------------------------------------------------------

Bytes SimulatorCommand::read_flash_file_info() { return frame(head_code::kFlash); }

Bytes SimulatorCommand::read_flash_page(std::uint16_t page) {
  return frame(head_code::kFlash, {lo(page), hi(page)});
}

std::optional<Bytes> SimulatorCommand::write_flash(std::uint16_t page,
                                                   std::span<const std::uint8_t> data) {
  return frame_with_data(head_code::kFlash, {lo(page), hi(page)}, data);
}

Bytes SimulatorCommand::point_both(std::uint16_t x1, std::uint16_t y1, bool laser1,
                                   std::uint16_t x2, std::uint16_t y2, bool laser2) {
  const auto with_laser = [](std::uint16_t y, bool laser) {
    return static_cast<std::uint16_t>(y | (laser ? 0x8000 : 0));
  };
  const std::uint16_t w1 = with_laser(y1, laser1);
  const std::uint16_t w2 = with_laser(y2, laser2);
  return frame(head_code::kPoint, {lo(x1), hi(x1), lo(w1), hi(w1), lo(x2), hi(x2), lo(w2), hi(w2)});
}

Bytes SimulatorCommand::enable_events(std::uint8_t a, std::uint8_t b, bool extended,
                                      std::uint8_t c) {
  return extended ? frame(head_code::kEvents, {a, b, c}) : frame(head_code::kEvents, {a, b});
}

Bytes SimulatorCommand::events(std::uint8_t a, std::uint8_t b) {
  return frame(head_code::kEvents, {a, b});
}

Bytes SimulatorCommand::set_control(std::uint8_t bits) {
  return frame(head_code::kControl, {bits});
}

Bytes SimulatorCommand::control_laser(std::uint8_t state) {
  return set_control(static_cast<std::uint8_t>((state & (control::kLaser1On | control::kLaser2On)) |
                                               control::kLaser1Change));
}

Bytes SimulatorCommand::control_lasers(std::uint8_t first, std::uint8_t second) {
  return set_control(
      static_cast<std::uint8_t>(tri_state(first, control::kLaser1Change, control::kLaser1On) +
                                tri_state(second, control::kLaser2Change, control::kLaser2On)));
}

Bytes SimulatorCommand::set_led_command(bool on) {
  return set_control(static_cast<std::uint8_t>(control::kRedChange | (on ? control::kRedOn : 0)));
}

Bytes SimulatorCommand::set_redgreen_led_command(std::uint8_t red, std::uint8_t green) {
  return set_control(
      static_cast<std::uint8_t>(tri_state(red, control::kRedChange, control::kRedOn) +
                                tri_state(green, control::kGreenChange, control::kGreenOn)));
}

Bytes SimulatorCommand::set_power_led_command() { return frame(head_code::kControl, {0xC0, 0x01}); }

Bytes SimulatorCommand::request_status() { return frame(head_code::kStatus); }

Bytes SimulatorCommand::read_eeprom(std::uint16_t address) {
  return frame(head_code::kEepromRead, {lo(address), hi(address)});
}

Bytes SimulatorCommand::read_servo_offsets() { return read_eeprom(0); }

std::optional<Bytes> SimulatorCommand::write_data(std::uint8_t code, std::uint16_t address,
                                                  std::span<const std::uint8_t> data) {
  if (code == head_code::kWriteData) {
    return frame_with_data(code, {lo(address), hi(address), 0, 0}, data);
  }
  return frame_with_data(code, {lo(address), hi(address)}, data);
}

std::optional<Bytes> SimulatorCommand::write_eeprom(std::uint16_t address,
                                                    std::span<const std::uint8_t> data) {
  return write_data(head_code::kEepromWrite, address, data);
}

Bytes SimulatorCommand::open_imager(std::uint8_t imager, std::uint8_t mode) {
  return frame(head_code::kImager, {imager, mode, 0});
}

Bytes SimulatorCommand::query_imagers(std::uint8_t a, std::uint8_t b) {
  return frame(head_code::kImagerQuery, {a, b});
}

Bytes SimulatorCommand::program_imager_start(std::uint8_t imager, bool flag) {
  return frame(head_code::kImagerFlash,
               {static_cast<std::uint8_t>((imager - 1) | (flag ? 0 : 0x80))});
}

Bytes SimulatorCommand::program_imager_end() { return frame(head_code::kImagerFlash); }

Bytes SimulatorCommand::program_imager_read(std::uint16_t address) {
  return frame(head_code::kImagerFlash, {lo(address), hi(address)});
}

Bytes SimulatorCommand::program_imager_read_signature(std::uint8_t imager) {
  return frame(head_code::kImagerFlash, {static_cast<std::uint8_t>(imager - 1), 0, 0, 0});
}

std::optional<Bytes> SimulatorCommand::program_imager_write(std::uint16_t address,
                                                            std::span<const std::uint8_t> data) {
  // The imager's programming page is 16 bytes; anything else would be mis-written.
  if (data.size() != 16) return std::nullopt;
  return frame_with_data(head_code::kImagerFlash, {lo(address), hi(address)}, data);
}

Bytes SimulatorCommand::imager_eeprom_read(std::uint8_t block) {
  return frame(head_code::kImagerEepromRead, {block});
}

std::optional<Bytes> SimulatorCommand::imager_eeprom_write(std::uint8_t a, std::uint8_t b,
                                                           std::span<const std::uint8_t> data) {
  return frame_with_data(head_code::kImagerEepromWrite, {a, b}, data);
}

Bytes SimulatorCommand::read_firmware(bool with_page, std::uint16_t page) {
  return with_page ? frame(head_code::kBootloaderStatus, {lo(page), hi(page)})
                   : frame(head_code::kBootloaderStatus);
}

Bytes SimulatorCommand::request_bootloader_status() { return frame(head_code::kBootloaderStatus); }

Bytes SimulatorCommand::special_flags(std::uint8_t flags) {
  return frame(head_code::kSpecialFlags, {flags});
}

Bytes SimulatorCommand::request_hardware_status(bool with_arg, std::uint8_t arg) {
  return with_arg ? frame(head_code::kHardwareStatus, {arg}) : frame(head_code::kHardwareStatus);
}

std::optional<Bytes> SimulatorCommand::quil_command(std::span<const std::uint8_t> data) {
  return frame_with_data(head_code::kQuil, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data);
}

Bytes SimulatorCommand::gun_motion(std::uint8_t mode) {
  return frame(head_code::kGunMotion, {mode});
}

Bytes SimulatorCommand::clear_trajectory(std::uint8_t slot, std::uint16_t value) {
  return frame(head_code::kClearTrajectory, {slot, lo(value), hi(value)});
}

Bytes SimulatorCommand::launch(std::uint8_t mask) { return frame(head_code::kLaunch, {mask}); }

Bytes SimulatorCommand::connection_query_command() { return frame(head_code::kWifi); }

Bytes SimulatorCommand::wifi_scan_command() {
  return frame(head_code::kWifi, {wifi_request::kScan});
}

Bytes SimulatorCommand::wifi_info_command(std::uint8_t index) {
  return frame(head_code::kWifi, {wifi_request::kNetworkInfo, index});
}

Bytes SimulatorCommand::wifi_connect_command(std::string_view ssid,
                                             std::optional<std::string_view> password) {
  static constexpr std::size_t kField = 32;
  static constexpr std::size_t kSsidAt = 4;
  static constexpr std::size_t kPasswordAt = kSsidAt + kField;
  Bytes out(kPasswordAt + kField, 0);
  out[0] = frame_length_byte(out.size());
  out[1] = head_code::kWifi;
  out[2] = wifi_request::kConnect;
  const auto put = [&out](std::string_view text, std::size_t at) {
    const std::size_t n = std::min(text.size(), kField);
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n),
                   out.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return static_cast<std::uint8_t>(c); });
  };
  put(ssid, kSsidAt);
  if (password) put(*password, kPasswordAt);
  return out;
}

// --- SimulatorCommands -------------------------------------------------------------

Bytes SimulatorCommands::init_target_command() { return frame(head_code::kInitTarget); }

Bytes SimulatorCommands::stop_servos_command() { return frame(head_code::kStopServos); }

Bytes SimulatorCommands::stop_targets_command(std::uint8_t mask) {
  return frame(head_code::kStopTargets, {mask});
}

Bytes SimulatorCommands::read_data_command(std::uint16_t address, std::uint8_t count) {
  return frame(head_code::kEepromRead, {lo(address), hi(address), 0, 0, count, 0});
}

Bytes SimulatorCommands::set_acoustic_release_threshold_command(std::uint8_t level) {
  return frame(head_code::kAcousticThreshold, {level});
}

Bytes SimulatorCommands::write_imager_data_command(std::uint8_t imager, std::uint8_t a,
                                                   std::uint8_t b) {
  return frame(head_code::kImager, {imager, a, b});
}

Bytes SimulatorCommands::open_imager_command(std::uint8_t imager, std::uint8_t mode) {
  return frame(head_code::kImager, {imager, mode, 0});
}

Bytes SimulatorCommands::read_imagers_command(std::uint8_t which) {
  return frame(head_code::kImagerQuery, {static_cast<std::uint8_t>(which < 2 ? 1 : 3), 0x02});
}

Bytes SimulatorCommands::read_imager_end() { return frame(head_code::kImagerFlash); }

Bytes SimulatorCommands::read_imager_flash_page_command(std::uint8_t imager) {
  return frame(head_code::kImagerFlash, {static_cast<std::uint8_t>(imager - 1)});
}

Bytes SimulatorCommands::read_imager_flash_addr_command(std::uint16_t address) {
  return frame(head_code::kImagerFlash, {lo(address), hi(address)});
}

Bytes SimulatorCommands::read_imager_signature_command(std::uint8_t value) {
  return frame(head_code::kImagerFlash, {value, 0, 0, 0});
}

Bytes SimulatorCommands::sim_point_command(const std::vector<SimulatorServoPoint>& points,
                                           std::uint8_t order) {
  const auto wire_for = [&points](int head) {
    const auto it = std::find_if(points.begin(), points.end(),
                                 [head](const SimulatorServoPoint& p) { return p.head == head; });
    return it == points.end() ? SimulatorServoPoint{}.wire() : it->wire();
  };
  const auto a = wire_for(order + 1);
  const auto b = wire_for(2 - order);
  return frame(head_code::kPoint, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]});
}

std::optional<Bytes> SimulatorCommands::imager_command(std::uint8_t imager, std::uint8_t flags,
                                                       bool set_a, std::uint8_t a, bool set_b,
                                                       std::uint8_t b) {
  if (set_a) return frame(head_code::kImager, {imager, static_cast<std::uint8_t>(flags | 1), a});
  if (set_b) return frame(head_code::kImager, {imager, static_cast<std::uint8_t>(flags | 2), b});
  return std::nullopt;
}

Bytes SimulatorCommands::restart_command(std::uint8_t mode) {
  return frame(head_code::kRestart, {mode});
}

}  // namespace bk
