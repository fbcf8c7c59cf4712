// MemoryAccess: a head's memories as clients reach them — EEPROM reads (answered later
// as a broadcast) and addressed writes, raw flash pages, the whole main EEPROM, the
// servo-offset patch and the imagers' small EEPROMs. Writes wait for each
// acknowledgement; the operations that rewrite an EEPROM image keep its checksum right.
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

// A client's EEPROM read: collected until the requested count has arrived.
struct EepromRequest {
  std::uint32_t tag = 0;
  std::uint32_t address = 0;
  std::uint32_t count = 0;
  Bytes collected;
};

class MemoryAccess {
 public:
  explicit MemoryAccess(SimulatorConfiguration& head) : head_(head) {}

  // A client's EEPROM read; the data arrive later as an "eeprom" broadcast.
  void read_data(std::uint32_t address, std::uint32_t count, std::uint32_t tag);
  // True while a client's read waits for data.
  bool client_read_running() const { return client_read_.has_value(); }
  // A block of EEPROM data for the client's read (ignored without one).
  void on_client_eeprom_data(const Bytes& block);
  void cancel_client_read() { client_read_.reset(); }

  [[nodiscard]] SimulatorResult<> write_data(std::uint32_t address, std::span<const std::uint8_t> bytes);
  [[nodiscard]] SimulatorResult<SimulatorData> flash_read(std::uint16_t address);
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
  void request_client_eeprom_block();

  SimulatorConfiguration& head_;
  std::optional<EepromRequest> client_read_;
};

}  // namespace bk
