#include "simulator/brask5_updater.h"

#include <thread>

#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/maintenance_files.h"
#include "simulator/programmer.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::programming";
constexpr std::uint8_t kLedOn = 1;
}  // namespace

SimulatorError simulator_error_of(const ProgramFailure& failure) {
  return failure.kind == ProgramFailure::Kind::Md5Mismatch ? SimulatorError::VerifyError
                                                           : SimulatorError::CommsError;
}

SimulatorResult<> Brask5Updater::update_brask5_firmware(const std::filesystem::path& manifest,
                                                        const ProgressReporter& progress) {
  if (auto usable = check_usb_link(); !usable) return usable;
  const auto config = brask5_partitions(manifest);
  if (!config) {
    log::warn(kModule, "Firmware manifest refused: {}", config.error());
    return std::unexpected(SimulatorError::InvalidData);
  }
  log::info(kModule, "Update Brask 5 firmware from {}", manifest.string());
  ProgramOutcome outcome;
  with_port_released([&](const std::string& path) {
    if (auto programmer = Programmer::open(path); programmer) {
      outcome = (*programmer)->program_firmware(*config, progress);
    } else {
      log::warn(kModule, "Failed to open {}", path);
      outcome = std::unexpected(std::move(programmer.error()));
    }
  });
  progress.complete(outcome ? 0 : std::max<std::uint32_t>(outcome.error().partition, 1));
  if (outcome) return {};
  log::warn(kModule, "Brask 5 firmware update failed: {}", outcome.error().detail);
  return std::unexpected(simulator_error_of(outcome.error()));
}

SimulatorResult<> Brask5Updater::refuse_hex_firmware() {
  if (auto usable = check_usb_link(); !usable) return usable;
  log::info(kModule, "Get BK5 device name...");
  log::info(kModule, "Device name={}", head_.link()->name());
  with_port_released([](const std::string& path) {
    if (auto programmer = Programmer::open(path); programmer) {
      (*programmer)->close();
    } else {
      log::warn(kModule, "Failed to open {}", path);
    }
  });
  log::warn(kModule, "Burning firmware on Brask 5 simulator is not yet supported");
  return std::unexpected(SimulatorError::NotImplemented);
}

SimulatorResult<> Brask5Updater::check_usb_link() const {
  if (!head_.has_link()) return std::unexpected(SimulatorError::NotConnected);
  if (head_.link()->identification().connection_type != SimulatorConnectionType::Usb) {
    log::warn(kModule, "Programming Brask5 firmware requires a USB connection");
    return std::unexpected(SimulatorError::NotImplemented);
  }
  return {};
}

void Brask5Updater::with_port_released(const std::function<void(const std::string& path)>& work) {
  const std::string path = head_.link()->name();
  auto identification = head_.link()->identification();
  const auto traces = head_.link()->trace_folder();
  head_.close_link();
  work(path);
  // The head restarts into its application before its port is opened again.
  head_.settle(std::chrono::seconds(1));
  log::info(kModule, "Reopen simulator connection...");
  auto reopened = SimulatorConnection::open(SimulatorPort::usb(path), traces);
  if (!reopened) {
    log::warn(kModule, "Failed to reopen simulator!");
    return;
  }
  reopened->identification() = std::move(identification);
  head_.replace_link(std::move(*reopened));
  (void)head_.control_led(kLedOn);
}

}  // namespace bk
