/*
 * Turns typed arguments into the byte frames a head understands; nothing is sent and no state is
 * kept. Builders pass a code and its fields to one of two helpers, which put the length byte in
 * front, except for the Wi-Fi connect frame, which is filled in by hand. 16-bit values go low byte
 * first. Several codes serve more than one request, told apart by the number of fields or by a
 * leading field value, so adding or dropping a field can turn one request into another. Builders
 * that take free-length data return nothing when it does not fit.
 */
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
  // The length counts itself and the code: two address bytes with 64 data bytes make 68, sent as
  // 0x44.
  const std::size_t total = 2 + fields.size() + data.size();
  // Must come before the cast below, where a total of 260 would wrap to 4. Oversized data is
  // refused whole, never cut.
  if (total > kMaxFrame) return std::nullopt;
  Bytes out;
  out.reserve(total);
  out.push_back(static_cast<std::uint8_t>(total & 0xFF));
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

Bytes SimulatorCommand::read_flash_file_info() { return frame(0x80); }

// Code 0x80 has three forms: no fields asks for the file info, a page alone reads, and a page
// followed by data writes.
Bytes SimulatorCommand::read_flash_page(std::uint16_t page) {
  return frame(0x80, {lo(page), hi(page)});
}

// Holds up to 252 data bytes. Empty data would produce the same frame as read_flash_page.
std::optional<Bytes> SimulatorCommand::write_flash(std::uint16_t page,
                                                   std::span<const std::uint8_t> data) {
  return frame_with_data(0x80, {lo(page), hi(page)}, data);
}

// Builds the layout that sim_point_command gets from wire(): four bytes for each head, with the
// laser in bit 15 of y.
Bytes SimulatorCommand::point_both(std::uint16_t x1, std::uint16_t y1, bool laser1,
                                   std::uint16_t x2, std::uint16_t y2, bool laser2) {
  const auto with_laser = [](std::uint16_t y, bool laser) {
    return static_cast<std::uint16_t>(y | (laser ? 0x8000 : 0));
  };
  const std::uint16_t w1 = with_laser(y1, laser1);
  const std::uint16_t w2 = with_laser(y2, laser2);
  return frame(0x81, {lo(x1), hi(x1), lo(w1), hi(w1), lo(x2), hi(x2), lo(w2), hi(w2)});
}

// c is dropped unless extended is set, and the frame is then the same as the one from events.
Bytes SimulatorCommand::enable_events(std::uint8_t a, std::uint8_t b, bool extended,
                                      std::uint8_t c) {
  return extended ? frame(0x8A, {a, b, c}) : frame(0x8A, {a, b});
}

Bytes SimulatorCommand::events(std::uint8_t a, std::uint8_t b) { return frame(0x8A, {a, b}); }

// In the builders below, bits 0x01 and 0x02 switch the lasers and 0x10 and 0x20 the LEDs. Each
// takes its change bit two places higher: 0x04, 0x08, 0x40 and 0x80.
Bytes SimulatorCommand::set_control(std::uint8_t bits) { return frame(0x8D, {bits}); }

// Always sets the first laser's change bit, so 2 does not mean "leave alone" here as it does in
// control_lasers: it gives 0x06, and 1 gives 0x05.
Bytes SimulatorCommand::control_laser(std::uint8_t state) {
  return set_control(static_cast<std::uint8_t>((state & 3) | 4));
}

// The two parts share no bits, so adding them works like an OR: first on and second off gives 0x05
// + 0x08 = 0x0D.
Bytes SimulatorCommand::control_lasers(std::uint8_t first, std::uint8_t second) {
  return set_control(
      static_cast<std::uint8_t>(tri_state(first, 0x04, 0x01) + tri_state(second, 0x08, 0x02)));
}

// Equals red on or off with green left alone in set_redgreen_led_command.
Bytes SimulatorCommand::set_led_command(bool on) { return set_control(on ? 0x50 : 0x40); }

// Red off and green on gives 0x40 + 0xA0 = 0xE0.
Bytes SimulatorCommand::set_redgreen_led_command(std::uint8_t red, std::uint8_t green) {
  return set_control(
      static_cast<std::uint8_t>(tri_state(red, 0x40, 0x10) + tri_state(green, 0x80, 0x20)));
}

// Carries both LED change bits with neither on bit, plus a second field byte that set_control
// cannot send.
Bytes SimulatorCommand::set_power_led_command() { return frame(0x8D, {0xC0, 0x01}); }

Bytes SimulatorCommand::request_status() { return frame(0x84); }

Bytes SimulatorCommand::read_eeprom(std::uint16_t address) {
  return frame(0x88, {lo(address), hi(address)});
}

Bytes SimulatorCommand::read_servo_offsets() { return read_eeprom(0); }

std::optional<Bytes> SimulatorCommand::write_data(std::uint8_t code, std::uint16_t address,
                                                  std::span<const std::uint8_t> data) {
  // Code 0x98 puts two zero bytes between address and data, which lowers the room for data from
  // 252 to 250 bytes.
  if (code == 0x98) return frame_with_data(code, {lo(address), hi(address), 0, 0}, data);
  return frame_with_data(code, {lo(address), hi(address)}, data);
}

std::optional<Bytes> SimulatorCommand::write_eeprom(std::uint16_t address,
                                                    std::span<const std::uint8_t> data) {
  return write_data(0x89, address, data);
}

Bytes SimulatorCommand::open_imager(std::uint8_t imager, std::uint8_t mode) {
  return frame(0x86, {imager, mode, 0});
}

Bytes SimulatorCommand::query_imagers(std::uint8_t a, std::uint8_t b) {
  return frame(0x87, {a, b});
}

// Imagers count from 1 here and from 0 in the frame, so imager must be at least 1. Bit 7 is set
// when flag is false: imager 2 gives 0x01 with the flag and 0x81 without it.
Bytes SimulatorCommand::program_imager_start(std::uint8_t imager, bool flag) {
  return frame(0x8E, {static_cast<std::uint8_t>((imager - 1) | (flag ? 0 : 0x80))});
}

// Field count separates the 0x8E requests: none ends programming, one starts it, two read an
// address, four read the signature, and an address with 16 bytes writes.
Bytes SimulatorCommand::program_imager_end() { return frame(0x8E); }

Bytes SimulatorCommand::program_imager_read(std::uint16_t address) {
  return frame(0x8E, {lo(address), hi(address)});
}

// The three zeros bring the field count to four; without them this would be a start request.
Bytes SimulatorCommand::program_imager_read_signature(std::uint8_t imager) {
  return frame(0x8E, {static_cast<std::uint8_t>(imager - 1), 0, 0, 0});
}

std::optional<Bytes> SimulatorCommand::program_imager_write(std::uint16_t address,
                                                            std::span<const std::uint8_t> data) {
  // The imager's programming page is 16 bytes; anything else would be mis-written.
  if (data.size() != 16) return std::nullopt;
  return frame_with_data(0x8E, {lo(address), hi(address)}, data);
}

Bytes SimulatorCommand::imager_eeprom_read(std::uint8_t block) { return frame(0x90, {block}); }

std::optional<Bytes> SimulatorCommand::imager_eeprom_write(std::uint8_t a, std::uint8_t b,
                                                           std::span<const std::uint8_t> data) {
  return frame_with_data(0x91, {a, b}, data);
}

// page is ignored when with_page is false, and the frame then equals request_bootloader_status.
Bytes SimulatorCommand::read_firmware(bool with_page, std::uint16_t page) {
  return with_page ? frame(0x8F, {lo(page), hi(page)}) : frame(0x8F);
}

Bytes SimulatorCommand::request_bootloader_status() { return frame(0x8F); }

Bytes SimulatorCommand::special_flags(std::uint8_t flags) { return frame(0x94, {flags}); }

Bytes SimulatorCommand::request_hardware_status(bool with_arg, std::uint8_t arg) {
  return with_arg ? frame(0x96, {arg}) : frame(0x96);
}

// Ten fixed bytes come before the data, leaving room for 244.
std::optional<Bytes> SimulatorCommand::quil_command(std::span<const std::uint8_t> data) {
  return frame_with_data(0x97, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data);
}

Bytes SimulatorCommand::gun_motion(std::uint8_t mode) { return frame(0x9A, {mode}); }

Bytes SimulatorCommand::clear_trajectory(std::uint8_t slot, std::uint16_t value) {
  return frame(0xA0, {slot, lo(value), hi(value)});
}

Bytes SimulatorCommand::launch(std::uint8_t mask) { return frame(0xA2, {mask}); }

// Under code 0x9F the first field picks the request: none queries the connection, 1 scans, 2 asks
// about one network and 3 connects.
Bytes SimulatorCommand::connection_query_command() { return frame(0x9F); }

Bytes SimulatorCommand::wifi_scan_command() { return frame(0x9F, {0x01}); }

Bytes SimulatorCommand::wifi_info_command(std::uint8_t index) {
  return frame(0x9F, {0x02, index});
}

// The frame is 4 + 32 + 32 = 68 bytes whatever the text lengths, and byte 3 stays 0. A missing
// password and an empty one give the same frame.
Bytes SimulatorCommand::wifi_connect_command(std::string_view ssid,
                                             std::optional<std::string_view> password) {
  static constexpr std::size_t kField = 32;
  static constexpr std::size_t kSsidAt = 4;
  static constexpr std::size_t kPasswordAt = kSsidAt + kField;
  Bytes out(kPasswordAt + kField, 0);
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = 0x9F;
  out[2] = 0x03;
  const auto put = [&out](std::string_view text, std::size_t at) {
    // Longer text is cut to 32 bytes, and text of exactly 32 fills its field with no zero after
    // it.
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

Bytes SimulatorCommands::init_target_command() { return frame(0x8C); }

Bytes SimulatorCommands::stop_servos_command() { return frame(0x83); }

Bytes SimulatorCommands::stop_targets_command(std::uint8_t mask) { return frame(0x85, {mask}); }

// Shares code 0x88 with read_eeprom, but its six fields also carry how many bytes to read.
Bytes SimulatorCommands::read_data_command(std::uint16_t address, std::uint8_t count) {
  return frame(0x88, {lo(address), hi(address), 0, 0, count, 0});
}

Bytes SimulatorCommands::set_acoustic_release_threshold_command(std::uint8_t level) {
  return frame(0x8B, {level});
}

Bytes SimulatorCommands::write_imager_data_command(std::uint8_t imager, std::uint8_t a,
                                                   std::uint8_t b) {
  return frame(0x86, {imager, a, b});
}

Bytes SimulatorCommands::open_imager_command(std::uint8_t imager, std::uint8_t mode) {
  return frame(0x86, {imager, mode, 0});
}

// 0 and 1 are sent as 1, anything higher as 3.
Bytes SimulatorCommands::read_imagers_command(std::uint8_t which) {
  return frame(0x87, {static_cast<std::uint8_t>(which < 2 ? 1 : 3), 0x02});
}

Bytes SimulatorCommands::read_imager_end() { return frame(0x8E); }

// Gives the same bytes as program_imager_start with its flag set, so imager counts from 1 here
// too.
Bytes SimulatorCommands::read_imager_flash_page_command(std::uint8_t imager) {
  return frame(0x8E, {static_cast<std::uint8_t>(imager - 1)});
}

Bytes SimulatorCommands::read_imager_flash_addr_command(std::uint16_t address) {
  return frame(0x8E, {lo(address), hi(address)});
}

// value goes out unchanged, whereas program_imager_read_signature subtracts 1 from its imager
// number.
Bytes SimulatorCommands::read_imager_signature_command(std::uint8_t value) {
  return frame(0x8E, {value, 0, 0, 0});
}

// Order 0 sends head 1 then head 2, and order 1 swaps them: order + 1 = 2 comes first, then 2 -
// order = 1. If a head has several points, the first in the list is used.
Bytes SimulatorCommands::sim_point_command(const std::vector<SimulatorServoPoint>& points,
                                           std::uint8_t order) {
  const auto wire_for = [&points](int head) {
    const auto it = std::find_if(points.begin(), points.end(),
                                 [head](const SimulatorServoPoint& p) { return p.head == head; });
    // A head without a point still needs its four bytes, so a default-constructed point fills
    // them.
    return it == points.end() ? SimulatorServoPoint{}.wire() : it->wire();
  };
  const auto a = wire_for(order + 1);
  const auto b = wire_for(2 - order);
  return frame(0x81, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]});
}

// Sets one value per frame: when both flags are set, a is sent and b is ignored. With flags 0x10,
// a goes out under 0x11 and b under 0x12. Nothing is returned when neither is set.
std::optional<Bytes> SimulatorCommands::imager_command(std::uint8_t imager, std::uint8_t flags,
                                                       bool set_a, std::uint8_t a, bool set_b,
                                                       std::uint8_t b) {
  if (set_a) return frame(0x86, {imager, static_cast<std::uint8_t>(flags | 1), a});
  if (set_b) return frame(0x86, {imager, static_cast<std::uint8_t>(flags | 2), b});
  return std::nullopt;
}

Bytes SimulatorCommands::restart_command(std::uint8_t mode) { return frame(0x99, {mode}); }

}  // namespace bk
