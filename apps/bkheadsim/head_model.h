// What an emulated head answers: the identification of its model, hardware status,
// WiFi details, its memories (main EEPROM, flash with the calibration file, imager
// information, flash and EEPROM), target presentation, the bootloader it restarts into,
// and overrides, refusals and page faults set from the control interface.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader.h"
#include "common/head_codes.h"
#include "head_events.h"
#include "page_faults.h"
#include "simulator/frames.h"

namespace bk::headsim {

enum class Model { V4, V5M5, V5M6, V5M6Id, Tolva, Bootloader, Silent };

// The model for a --model name; none for an unknown name.
std::optional<Model> parse_model(std::string_view name);
// Every name parse_model takes, for the help text.
std::vector<std::string> model_names();

// The memories a head keeps, as the control interface names them.
enum class Memory { Firmware, Flash, Eeprom, Imager1Flash, Imager2Flash, Imager1Eeprom, Imager2Eeprom };
std::optional<Memory> parse_memory(std::string_view name);
std::vector<std::string> memory_names();

struct HeadConfig {
  Model model = Model::V5M6;
  std::uint16_t firmware = 0x40;  // one byte except on the tolva
  std::uint8_t bootloader_version = 3;
  std::uint8_t head_type = 0x11;  // two heads
  std::uint32_t device_id = 1;
  std::uint8_t arch = 0x1E;
  std::optional<std::array<std::uint8_t, 4>> wifi_address;  // none: not on WiFi
  // False: the flash and the imagers hold no calibration files.
  bool calibrated = true;
  // v5m5 only: identify with the 70-byte full status block ("BKS5").
  bool status_block = false;
};


class HeadModel {
 public:
  explicit HeadModel(const HeadConfig& config);

  // The reply to one received frame; none when the head stays quiet.
  [[nodiscard]] std::optional<Bytes> answer(const Bytes& frame);

  // From now on the command code is answered with these bytes (none: not at all).
  void override_reply(std::uint8_t command, std::optional<Bytes> reply);
  void clear_override(std::uint8_t command);
  // The next frame with this command code is answered with the error reply [02 FF];
  // each call refuses one more.
  void refuse_next(std::uint8_t command) { ++refusals_[command]; }

  // A frame the head sends by itself.
  [[nodiscard]] Bytes event(const HeadEvent& event);

  // The bootloader model starts in its bootloader, every other model in its
  // application; the restart frame [03 99 flags] switches (flags bit 0: bootloader).
  bool in_bootloader() const { return in_bootloader_; }
  // The reset by the serial control lines, which a pseudo-terminal cannot carry.
  void set_bootloader(bool on) { in_bootloader_ = on; }

  PageFaults& faults() { return faults_; }

  const Bytes& eeprom() const { return eeprom_; }
  // count bytes of memory from address; past its end a flash reads as erased while an
  // EEPROM simply ends, so fewer bytes come back.
  Bytes dump(Memory memory, std::size_t address, std::size_t count) const;

 private:
  // What the head runs once out of its bootloader: a bootloader-model head comes up as a v4.
  Model application_model() const;
  Bytes restart(const Bytes& frame);
  std::optional<Bytes> application_answer(const Bytes& frame);
  Bytes identification() const;
  Bytes status_block() const;
  Bytes hardware_status() const;
  Bytes wifi_answer(const Bytes& frame) const;
  Bytes eeprom_read(const Bytes& frame) const;
  Bytes eeprom_write(const Bytes& frame);
  Bytes addressed_write(const Bytes& frame);
  Bytes flash_answer(const Bytes& frame);
  Bytes flash_file_info() const;
  Bytes imager_info() const;
  Bytes imager_flash_answer(const Bytes& frame);
  Bytes imager_eeprom_read(const Bytes& frame) const;
  Bytes imager_eeprom_write(const Bytes& frame);
  int imager_count() const { return config_.head_type >= 16 ? 2 : 1; }
  bool imager_has_file(int imager) const;

  HeadConfig config_;
  bool in_bootloader_;
  Bootloader bootloader_;
  PageFaults faults_;
  Bytes eeprom_;
  Bytes flash_;
  std::array<Bytes, 2> imager_flash_;
  std::array<Bytes, 2> imager_eeprom_;
  int programmed_imager_ = 1;  // chosen by the last imager flash start
  std::uint8_t acoustic_threshold_ = 3;
  bool power_on_ = true;
  std::uint16_t shots_ = 0;
  std::map<std::uint8_t, std::optional<Bytes>> overrides_;
  std::map<std::uint8_t, unsigned> refusals_;
};

}  // namespace bk::headsim
