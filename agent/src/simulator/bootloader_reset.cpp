// Restarting a head into or out of its bootloader: by a restart frame for the heads that
// take one, else by the link's control lines.
#include <thread>

#include "platform/log.h"
#include "simulator/configuration.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::programming";
constexpr std::uint8_t kMcuG = 'g';

using namespace std::chrono_literals;

}  // namespace

SimulatorResult<> SimulatorConfiguration::reset_device(bool bootloader,
                                                       std::optional<std::uint8_t> client_flags) {
  if (is_tolva() || is_brask5() || identity.mcu == kMcuG) {
    log::info(kModule, "{}", bootloader ? "Reset device in bootloader mode" : "Reset device in normal mode");
    const std::uint8_t flags = client_flags.value_or(bootloader ? 1 : 0);
    Bytes restart = SimulatorCommands::restart_command(flags);
    if (bootloader && is_tolva()) {
      if (!send_and_ack(std::move(restart))) return std::unexpected(SimulatorError::CommsError);
      // A Tolva takes this long to come up in its bootloader.
      settle(2500ms);
      log::debug(kModule, "reset_device - request_status [1]...");
      auto reply = send_and_wait(SimulatorCommand::request_status(),
                                 {head_code::kAck, head_code::kStatusReply});
      if (reply) log::debug(kModule, "Expected error response: {}", hex_bytes(*reply));
      else log::debug(kModule, "Error {} sending read status command", to_string(reply.error()));
      return {};
    }
    if (!send_command(std::move(restart))) return std::unexpected(SimulatorError::CommsError);
    if (bootloader) {
      // The restart into the bootloader before it can be spoken to.
      settle(250ms);
      return {};
    }
    if (!is_tolva()) return {};
    log::debug(kModule, "Wait for something to happen...");
    if (link_) {
      // A Tolva back in its application answers only after this.
      settle(1500ms);
      log::debug(kModule, "reset_device - request_status [2]...");
      // Back in its application the head answers a status request with its status.
      (void)send_and_wait(SimulatorCommand::request_status(), {head_code::kAck, head_code::kStatusReply});
    }
    log::debug(kModule, "Something happened!  Carry on...");
    return {};
  }
  if (!link_) return std::unexpected(SimulatorError::NotConnected);
  log::info(kModule, "{}", bootloader ? "Resetting simulator to bootloader mode..."
                                      : "Resetting simulator to normal state...");
  // The link drives the control lines, waits for the head to restart and purges.
  if (bootloader) link_->start_bootloader();
  else link_->end_bootloader();
  return {};
}

}  // namespace bk
