// CalibrationWriter: puts a calibration file into a head — a "BKC" main file into the
// head's flash file, a "BKI" imager file into that imager's flash behind its 16-byte
// header — and reads it back. The head uses it from its next bring-up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "simulator/frames.h"
#include "simulator/page_programmer.h"
#include "simulator/progress.h"
#include "simulator/simulator_error.h"

namespace bk {

class SimulatorConfiguration;

class CalibrationWriter {
 public:
  explicit CalibrationWriter(SimulatorConfiguration& head) : head_(head) {}

  // imager names the imager (1 or 2) of a "BKI" file.
  [[nodiscard]] SimulatorResult<> write_calibration(const Bytes& file, std::optional<std::uint8_t> imager,
                                                    const ProgressReporter& progress);

 private:
  [[nodiscard]] SimulatorResult<> write_main_calibration(const Bytes& file, const ProgressReporter& progress);
  [[nodiscard]] SimulatorResult<> write_imager_calibration(const Bytes& file, std::uint8_t imager,
                                                           const ProgressReporter& progress);
  [[nodiscard]] std::expected<void, PageFailure> write_imager_flash_pages(std::uint16_t start, const Bytes& data,
                                                                          const ProgressReporter& progress);
  [[nodiscard]] std::expected<void, PageFailure> verify_imager_flash_pages(std::uint16_t start, const Bytes& data,
                                                                           const ProgressReporter& progress);

  SimulatorConfiguration& head_;
};

}  // namespace bk
