// Brask5Updater: a v5 head's firmware update — the head's link lets go of its serial
// port, the ROM bootloader programmer writes a manifest's partitions, and the link is
// opened again on the restarted head. The client hears how far it got and how it ended.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "simulator/progress.h"
#include "simulator/simulator_error.h"

namespace bk {

class SimulatorConfiguration;
struct ProgramFailure;

// What a failed run means for the head operation: a flash that holds something else
// than the image is VerifyError, anything else CommsError.
[[nodiscard]] SimulatorError simulator_error_of(const ProgramFailure& failure);

class Brask5Updater {
 public:
  explicit Brask5Updater(SimulatorConfiguration& head) : head_(head) {}

  [[nodiscard]] SimulatorResult<> update_brask5_firmware(const std::filesystem::path& manifest,
                                                         const ProgressReporter& progress);
  // A v5 head takes no HEX image: its port is let go and taken back, and the burn is
  // refused with NotImplemented.
  [[nodiscard]] SimulatorResult<> refuse_hex_firmware();

 private:
  // Ok for a head on a USB link; NotConnected without a link, NotImplemented (logged) for
  // a link of another kind.
  [[nodiscard]] SimulatorResult<> check_usb_link() const;
  // Closes the head's link, runs `work` on its port's path, and opens the link again on
  // the restarted head, its LED lit.
  void with_port_released(const std::function<void(const std::string& path)>& work);

  SimulatorConfiguration& head_;
};

}  // namespace bk
