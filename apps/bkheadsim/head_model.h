// What an emulated head answers: the identification of its model, hardware status,
// WiFi details, an EEPROM image, and overrides set from the control interface.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/frames.h"

namespace bk::headsim {

enum class Model { V4, V5M5, V5M6, V5M6Id, Tolva, Bootloader, Silent };

// The model for a --model name; none for an unknown name.
std::optional<Model> parse_model(std::string_view name);
// Every name parse_model takes, for the help text.
std::vector<std::string> model_names();

struct HeadConfig {
  Model model = Model::V5M6;
  std::uint16_t firmware = 0x40;  // one byte except on the tolva
  std::uint8_t bootloader_version = 3;
  std::uint8_t head_type = 0x11;  // two heads
  std::uint32_t device_id = 1;
  std::uint8_t arch = 0x1E;
  std::optional<std::array<std::uint8_t, 4>> wifi_address;  // none: not on WiFi
};

// Frame codes both sides use.
namespace code {
constexpr std::uint8_t kStatus = 0x84;
constexpr std::uint8_t kStatusReply = 0x44;
constexpr std::uint8_t kEepromRead = 0x88;
constexpr std::uint8_t kEepromWrite = 0x89;
constexpr std::uint8_t kBootloaderStatus = 0x8F;
constexpr std::uint8_t kBootloaderStatusReply = 0xF0;
constexpr std::uint8_t kHardwareStatus = 0x96;
constexpr std::uint8_t kHardwareStatusReply = 0xCC;
constexpr std::uint8_t kWifi = 0x9F;
constexpr std::uint8_t kWifiReply = 0xCF;
constexpr std::uint8_t kAck = 0x55;
constexpr std::uint8_t kError = 0xFF;
}  // namespace code

class HeadModel {
 public:
  explicit HeadModel(const HeadConfig& config);

  // The reply to one received frame; none when the head stays quiet.
  [[nodiscard]] std::optional<Bytes> answer(const Bytes& frame);

  // From now on the command code is answered with these bytes (none: not at all).
  void override_reply(std::uint8_t command, std::optional<Bytes> reply);
  void clear_override(std::uint8_t command);

  const Bytes& eeprom() const { return eeprom_; }

 private:
  std::optional<Bytes> application_answer(const Bytes& frame);
  Bytes identification() const;
  Bytes wifi_answer(const Bytes& frame) const;
  Bytes eeprom_read(const Bytes& frame) const;
  Bytes eeprom_write(const Bytes& frame);

  HeadConfig config_;
  Bytes eeprom_;
  std::map<std::uint8_t, std::optional<Bytes>> overrides_;
};

}  // namespace bk::headsim
