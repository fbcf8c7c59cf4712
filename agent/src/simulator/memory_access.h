// MemoryAccess: a head's memories as clients reach them — bounded EEPROM reads and
// addressed writes, raw flash pages, the whole main EEPROM, the
// servo-offset patch and the imagers' small EEPROMs. Writes wait for each
// acknowledgement; the agent's image of the main EEPROM follows every write, so the
// checksums computed from it are those of what the head holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simulator/frames.h"
#include "simulator/progress.h"
#include "simulator/simulator_error.h"

namespace bk {

class SimulatorConfiguration;

class MemoryAccess {
 public:
  explicit MemoryAccess(SimulatorConfiguration& head) : head_(head) {}

  // An EEPROM read, block by block, each reply awaited (bounded). InvalidData, before any
  // frame, for a read that would pass the end of the head's EEPROM.
  [[nodiscard]] SimulatorResult<Bytes> read_eeprom(std::uint32_t address, std::uint32_t count,
                                                   std::uint32_t tag);
  // The bytes of the head's main EEPROM.
  std::size_t eeprom_size() const;
  // Every reply read_eeprom took reaches the head's frame handling as well, later: true
  // (once per reply) for those, so they are not taken for other EEPROM data.
  bool take_read_echo();

  [[nodiscard]] SimulatorResult<> write_data(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // One flash page; InvalidData, before any frame, for a page that passes the flash's end.
  [[nodiscard]] SimulatorResult<SimulatorData> flash_read(std::uint32_t address);
  [[nodiscard]] SimulatorResult<> flash_write(std::uint16_t address, std::span<const std::uint8_t> bytes);
  [[nodiscard]] SimulatorResult<> write_complete_eeprom(const Bytes& image, const ProgressReporter& progress);
  // Element k replaces EEPROM bytes 2k and 2k+1; absent elements leave theirs.
  [[nodiscard]] SimulatorResult<> patch_eeprom_data(const std::vector<std::optional<std::uint16_t>>& values);
  [[nodiscard]] SimulatorResult<Bytes> imager_read_eeprom(std::uint8_t imager);
  [[nodiscard]] SimulatorResult<> imager_write_eeprom(std::uint8_t imager, std::uint8_t offset,
                                                      std::span<const std::uint8_t> bytes);
  // Bring-up found the main EEPROM's checksum wrong: the head's own image is kept in the
  // data folder and an empty image with a right checksum is written in its place.
  void set_default_eeprom_data();

 private:
  // The acknowledged bytes go into the image as well.
  void follow_write(std::size_t address, std::span<const std::uint8_t> bytes);
  void servo_offsets_follow_image();
  // After a write that failed part-way the head's EEPROM is read back, so the next
  // checksum is computed from what it holds.
  [[nodiscard]] SimulatorResult<> know_image();

  SimulatorConfiguration& head_;
  std::size_t read_echoes_ = 0;
  bool image_unknown_ = false;
};

}  // namespace bk
