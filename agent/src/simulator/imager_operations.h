// ImagerOperations: what clients and the programming flows ask of a head's imagers —
// gain and exposure, the information record, and the raw imager programming commands
// (choose an imager, read and write its flash in 16-byte chunks, read its signature).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "simulator/frames.h"
#include "simulator/simulator_error.h"

namespace bk {

class SimulatorConfiguration;

class ImagerOperations {
 public:
  explicit ImagerOperations(SimulatorConfiguration& head) : head_(head) {}

  // imager 1 or 2; gain when given, else exposure.
  [[nodiscard]] SimulatorResult<> set_imager(std::uint8_t imager, std::optional<std::uint8_t> gain,
                                             std::optional<std::uint8_t> exposure);
  // index: the imager from 0.
  [[nodiscard]] SimulatorResult<> write_imager_data(std::uint8_t index, std::uint8_t reg, std::uint8_t value);
  // all: both records again, answered as bring-up's are.
  [[nodiscard]] SimulatorResult<SimulatorData> read_imager(std::uint8_t imager, bool all);

  // flag false: the imager is chosen for reading only.
  [[nodiscard]] SimulatorResult<> program_imager_start(std::uint8_t imager, bool flag);
  [[nodiscard]] SimulatorResult<> program_imager_end();
  [[nodiscard]] SimulatorResult<SimulatorData> program_imager_read(std::uint16_t address);
  [[nodiscard]] SimulatorResult<> program_imager_write(std::uint16_t address, std::span<const std::uint8_t> data);
  [[nodiscard]] SimulatorResult<SimulatorData> program_imager_read_signature(std::uint8_t imager);

 private:
  SimulatorConfiguration& head_;
};

}  // namespace bk
