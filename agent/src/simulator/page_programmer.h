// PageProgrammer: reprograms a head page by page — its main firmware through its
// bootloader, its flash data area and its imagers' firmware — from Intel HEX text that is
// checked whole before the head is touched; every page is written, then read back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "simulator/frames.h"
#include "simulator/progress.h"
#include "simulator/simulator_error.h"

namespace bk {

class SimulatorConfiguration;

// Where a page flow stopped: its error and the page (from 1) it failed at, 0 for none.
struct PageFailure {
  SimulatorError error;
  std::uint32_t page = 0;
};

class PageProgrammer {
 public:
  explicit PageProgrammer(SimulatorConfiguration& head) : head_(head) {}

  [[nodiscard]] SimulatorResult<> burn_firmware(std::string_view hex, const ProgressReporter& progress);
  // Pages below verify_from are written, not read back.
  [[nodiscard]] SimulatorResult<> flash_write_hex(std::uint16_t verify_from, std::string_view hex,
                                                  const ProgressReporter& progress);
  [[nodiscard]] SimulatorResult<> burn_imager_firmware(std::uint8_t imager, std::string_view hex,
                                                       const ProgressReporter& progress);

 private:
  // The page flows (page_flows.cpp). A page that is refused or not answered ends a flow.
  [[nodiscard]] std::expected<void, PageFailure> write_pages(const std::vector<Bytes>& pages,
                                                             const ProgressReporter& progress);
  [[nodiscard]] std::expected<void, PageFailure> verify_pages(const std::vector<Bytes>& pages,
                                                              std::uint32_t start_address,
                                                              const ProgressReporter& progress);
  // Writes, verifies and reports the end of a flow; `finish` runs between the last page
  // and the final progress message, whatever happened.
  [[nodiscard]] SimulatorResult<> run_page_flow(const std::vector<Bytes>& pages, std::uint32_t verify_from,
                                                const ProgressReporter& progress,
                                                const std::function<void()>& finish);

  SimulatorConfiguration& head_;
};

}  // namespace bk
