// Builders for every command frame the agent sends to a simulator head. They only
// encode bytes; nothing here touches a connection. Codes come from common/head_codes.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "simulator/frames.h"

namespace bk {

// A frame is at most 256 bytes (its length byte then reads 0). Builders that carry a
// caller's data refuse, with std::nullopt, data that would not fit rather than cut it:
// a truncated flash or EEPROM write would quietly store wrong bytes. Maximum data:
//   write_flash, write_eeprom, write_data, imager_eeprom_write  252 bytes
//   write_data with head_code::kWriteData (0x98)                250 bytes
//   quil_command                                                244 bytes
//
// Tri-state arguments are 0 off, 1 on, 2 leave unchanged.

// Where one servo head should point, and whether its laser is on.
struct SimulatorServoPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;  // below 0x8000: bit 15 travels as the laser flag
  std::uint8_t head = 0;
  bool laser = false;

  // x low, x high, y low, y high with the laser in bit 7.
  [[nodiscard]] std::array<std::uint8_t, 4> wire() const;
};

// The general commands, whatever the head's model: the flash file and its pages, EEPROM
// and data memory, lasers and LEDs, identification and hardware status, imager
// programming and imager EEPROM, firmware read-back, gun-adapter pass-through and gun
// motion, clearing a trajectory and the launch, and WiFi set-up.
struct SimulatorCommand {
  // Flash file system (head_code::kFlash).
  [[nodiscard]] static Bytes read_flash_file_info();
  [[nodiscard]] static Bytes read_flash_page(std::uint16_t page);
  [[nodiscard]] static std::optional<Bytes> write_flash(std::uint16_t page,
                                                        std::span<const std::uint8_t> data);

  // Both heads at once; y values below 0x8000, the laser goes into bit 15.
  [[nodiscard]] static Bytes point_both(std::uint16_t x1, std::uint16_t y1, bool laser1,
                                        std::uint16_t x2, std::uint16_t y2, bool laser2);

  // Event reporting (head_code::kEvents); c is sent only in the extended form.
  [[nodiscard]] static Bytes enable_events(std::uint8_t a, std::uint8_t b, bool extended,
                                           std::uint8_t c);
  [[nodiscard]] static Bytes events(std::uint8_t a, std::uint8_t b);

  // Control byte (head_code::kControl): lasers and LEDs.
  [[nodiscard]] static Bytes set_control(std::uint8_t bits);
  [[nodiscard]] static Bytes control_laser(std::uint8_t state);
  [[nodiscard]] static Bytes control_lasers(std::uint8_t first, std::uint8_t second);
  [[nodiscard]] static Bytes set_led_command(bool on);
  [[nodiscard]] static Bytes set_redgreen_led_command(std::uint8_t red, std::uint8_t green);
  [[nodiscard]] static Bytes set_power_led_command();

  [[nodiscard]] static Bytes request_status();

  // EEPROM and data memory.
  [[nodiscard]] static Bytes read_eeprom(std::uint16_t address);
  [[nodiscard]] static Bytes read_servo_offsets();
  // head_code::kWriteData takes a 32-bit address: two zero bytes follow the 16-bit one.
  [[nodiscard]] static std::optional<Bytes> write_data(std::uint8_t code, std::uint16_t address,
                                                       std::span<const std::uint8_t> data);
  [[nodiscard]] static std::optional<Bytes> write_eeprom(std::uint16_t address,
                                                         std::span<const std::uint8_t> data);

  // Imagers; imager numbers start at 1.
  [[nodiscard]] static Bytes open_imager(std::uint8_t imager, std::uint8_t mode);
  [[nodiscard]] static Bytes query_imagers(std::uint8_t a, std::uint8_t b);
  [[nodiscard]] static Bytes program_imager_start(std::uint8_t imager, bool flag);
  [[nodiscard]] static Bytes program_imager_end();
  [[nodiscard]] static Bytes program_imager_read(std::uint16_t address);
  [[nodiscard]] static Bytes program_imager_read_signature(std::uint8_t imager);
  // Exactly 16 data bytes, else no frame.
  [[nodiscard]] static std::optional<Bytes> program_imager_write(
      std::uint16_t address, std::span<const std::uint8_t> data);
  [[nodiscard]] static Bytes imager_eeprom_read(std::uint8_t block);
  [[nodiscard]] static std::optional<Bytes> imager_eeprom_write(
      std::uint8_t a, std::uint8_t b, std::span<const std::uint8_t> data);

  // Firmware and bootloader (head_code::kBootloaderStatus).
  [[nodiscard]] static Bytes read_firmware(bool with_page, std::uint16_t page);
  [[nodiscard]] static Bytes request_bootloader_status();

  [[nodiscard]] static Bytes special_flags(std::uint8_t flags);
  [[nodiscard]] static Bytes request_hardware_status(bool with_arg, std::uint8_t arg);
  [[nodiscard]] static std::optional<Bytes> quil_command(std::span<const std::uint8_t> data);
  [[nodiscard]] static Bytes gun_motion(std::uint8_t mode);
  [[nodiscard]] static Bytes clear_trajectory(std::uint8_t slot, std::uint16_t value);
  [[nodiscard]] static Bytes launch(std::uint8_t mask);

  // Network (head_code::kWifi).
  [[nodiscard]] static Bytes connection_query_command();
  [[nodiscard]] static Bytes wifi_scan_command();
  [[nodiscard]] static Bytes wifi_info_command(std::uint8_t index);
  // Always 68 bytes; SSID and password are cut to 32 bytes each.
  [[nodiscard]] static Bytes wifi_connect_command(std::string_view ssid,
                                                  std::optional<std::string_view> password);
};

// The v4 command set that target presentation and imager access use: servo and target
// stops, the target start, long-form data reads, the acoustic release threshold, imager
// registers and imager flash reads, both servo points in one frame, and restarts.
struct SimulatorCommands {
  [[nodiscard]] static Bytes init_target_command();
  [[nodiscard]] static Bytes stop_servos_command();
  [[nodiscard]] static Bytes stop_targets_command(std::uint8_t mask);
  [[nodiscard]] static Bytes read_data_command(std::uint16_t address, std::uint8_t count);
  [[nodiscard]] static Bytes set_acoustic_release_threshold_command(std::uint8_t level);
  [[nodiscard]] static Bytes write_imager_data_command(std::uint8_t imager, std::uint8_t a,
                                                       std::uint8_t b);
  [[nodiscard]] static Bytes open_imager_command(std::uint8_t imager, std::uint8_t mode);
  [[nodiscard]] static Bytes read_imagers_command(std::uint8_t which);
  [[nodiscard]] static Bytes read_imager_end();
  [[nodiscard]] static Bytes read_imager_flash_page_command(std::uint8_t imager);
  [[nodiscard]] static Bytes read_imager_flash_addr_command(std::uint16_t address);
  [[nodiscard]] static Bytes read_imager_signature_command(std::uint8_t value);

  // Both heads in one 10-byte frame. order 0 sends head 1 first, order 1 head 2 first;
  // the first point listed for a head is used, a head without one gets 0, 0, laser off.
  [[nodiscard]] static Bytes sim_point_command(const std::vector<SimulatorServoPoint>& points,
                                               std::uint8_t order);

  // Sets value a (flag bit 0) or, failing that, value b (flag bit 1); with neither set
  // there is nothing to send.
  [[nodiscard]] static std::optional<Bytes> imager_command(std::uint8_t imager, std::uint8_t flags,
                                                           bool set_a, std::uint8_t a, bool set_b,
                                                           std::uint8_t b);
  [[nodiscard]] static Bytes restart_command(std::uint8_t mode);
};

}  // namespace bk
