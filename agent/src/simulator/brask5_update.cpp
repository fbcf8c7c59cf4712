// A v5 head's firmware update: the head's link lets go of the serial port, the ROM
// bootloader programmer writes the manifest's partitions, and the link is opened again
// on the restarted head. The client hears how far it got and how it ended.
#include <thread>

#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/maintenance_files.h"
#include "simulator/programmer.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::programming";
}  // namespace

SimulatorResult<> SimulatorConfiguration::update_brask5_firmware(const std::filesystem::path& manifest,
                                                                 const ProgressReporter& progress) {
  if (!link_) return std::unexpected(SimulatorError::NotConnected);
  if (link_->identification().connection_type != SimulatorConnectionType::Usb) {
    log::warn(kModule, "Programming Brask5 firmware requires a USB connection");
    return std::unexpected(SimulatorError::NotImplemented);
  }
  const auto config = brask5_partitions(manifest);
  if (!config) {
    log::warn(kModule, "Firmware manifest refused: {}", config.error());
    return std::unexpected(SimulatorError::InvalidData);
  }
  log::info(kModule, "Update Brask 5 firmware from {}", manifest.string());
  const std::string path = link_->name();
  auto identification = link_->identification();
  close_link();
  ProgramOutcome outcome;
  if (auto programmer = Programmer::open(path); programmer) {
    outcome = (*programmer)->program_firmware(*config, progress);
  } else {
    log::warn(kModule, "Failed to open {}", path);
    outcome = {false, 1, programmer.error()};
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  reopen_usb_link(path, std::move(identification));
  progress.complete(outcome.ok ? 0 : std::max<std::uint32_t>(outcome.failed_partition, 1));
  if (outcome.ok) return {};
  log::warn(kModule, "Brask 5 firmware update failed: {}", outcome.error);
  return std::unexpected(outcome.error.starts_with("MD5 MISMATCH") ? SimulatorError::VerifyError
                                                                   : SimulatorError::CommsError);
}

}  // namespace bk
