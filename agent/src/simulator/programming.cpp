// Reprogramming a head: into and out of its bootloader, the main firmware, the flash
// data area and the imager firmware from Intel HEX text, and the raw imager
// programming commands. A HEX text is checked whole before the head is touched.
#include <fmt/format.h>
#include <thread>

#include "common/utf8.h"
#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/firmware_pages.h"
#include "simulator/programmer.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::programming";
// A head with this mcu value is restarted by command, not over the control lines, and is accepted
// for a main firmware burn even if no model check matches.
constexpr std::uint8_t kMcuG = 'g';
constexpr std::uint32_t kFlashDataEnd = 0xFFFF;
constexpr std::uint32_t kFlashDataPageSize = 128;
constexpr std::uint32_t kImagerFirmwareEnd = 2048;
constexpr std::uint32_t kImagerPageSize = 16;
constexpr std::uint8_t kLedOn = 1;

using namespace std::chrono_literals;

// The HEX text's lines, or InvalidData (logged) when it is not text or not sound HEX.
SimulatorResult<std::vector<std::string>> hex_lines(std::string_view hex) {
  if (!is_valid_utf8(hex)) {
    log::warn(kModule, "Error in firmware data: {}", "not UTF-8 text");
    return std::unexpected(SimulatorError::InvalidData);
  }
  auto lines = checked_hex_lines(hex);
  if (!lines) {
    log::warn(kModule, "Error in firmware data: {}", lines.error());
    return std::unexpected(SimulatorError::InvalidData);
  }
  return std::move(*lines);
}

}  // namespace

// Restarts the head by command when the first condition holds, otherwise by having the link drive
// its control lines. Only a bootloader restart of a tolva head waits for an acknowledgement; the
// other command restarts fail only if the send fails. The status requests that follow are logged
// or dropped and never change the result.
SimulatorResult<> SimulatorConfiguration::reset_device(bool bootloader,
                                                       std::optional<std::uint8_t> client_flags) {
  if (is_tolva() || is_brask5() || identity.mcu == kMcuG) {
    log::info(kModule, "{}", bootloader ? "Reset device in bootloader mode" : "Reset device in normal mode");
    // A client's flags replace the byte sent but not the path taken: with bootloader true and
    // client flags 0, the head is sent 0 while the code below still follows the bootloader branch
    // and its waits.
    const std::uint8_t flags = client_flags.value_or(bootloader ? 1 : 0);
    Bytes restart = SimulatorCommands::restart_command(flags);
    if (bootloader && is_tolva()) {
      if (!send_and_ack(std::move(restart))) return std::unexpected(SimulatorError::CommsError);
      // The acknowledgement comes before the restart has run its course, so the head gets 2.5
      // seconds before it is asked for its status.
      std::this_thread::sleep_for(2500ms);
      log::debug(kModule, "reset_device - request_status [1]...");
      // An error reply is the normal outcome here, since the head is no longer in its application.
      // Neither a reply nor a time-out makes the reset fail.
      auto reply = send_and_wait(SimulatorCommand::request_status(),
                                 {head_code::kAck, head_code::kStatusReply});
      if (reply) log::debug(kModule, "Expected error response: {}", hex_bytes(*reply));
      else log::debug(kModule, "Error {} sending read status command", to_string(reply.error()));
      return {};
    }
    if (!send_command(std::move(restart))) return std::unexpected(SimulatorError::CommsError);
    if (bootloader) {
      std::this_thread::sleep_for(250ms);
      return {};
    }
    // Heads that are not tolva get no settling time on a normal restart, so the caller regains
    // control while such a head may still be starting.
    if (!is_tolva()) return {};
    log::debug(kModule, "Wait for something to happen...");
    if (link_) {
      std::this_thread::sleep_for(1500ms);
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

SimulatorResult<> SimulatorConfiguration::burn_firmware(std::string_view hex,
                                                        const ProgressReporter& progress) {
  if (is_brask5()) return burn_brask5_firmware();
  const bool v4_family = is_tolva() || is_probably_tolva() || is_brask4() || is_brask4_mk2() ||
                         identity.mcu == kMcuG;
  if (!v4_family) {
    log::warn(kModule, "Cannot burn firmware on this simulator");
    return std::unexpected(SimulatorError::NotImplemented);
  }
  auto lines = hex_lines(hex);
  if (!lines) return std::unexpected(lines.error());

  log::info(kModule, "burn_firmware: open in bootloader mode...");
  const auto opened = reset_device(true);
  log::info(kModule, "burn_firmware: open_bootloader returned {}",
            opened ? std::string("Ok") : std::string(to_string(opened.error())));
  const auto leave_bootloader = [this] {
    if (const auto reset = reset_device(false); !reset) {
      log::warn(kModule, "Error {} resetting device in normal mode", to_string(reset.error()));
    }
  };

  auto info_reply = send_and_wait(SimulatorCommand::request_bootloader_status(),
                                  {head_code::kBootloaderStatusReply, head_code::kStatusReply});
  if (!info_reply) log::warn(kModule, "Error sending req_firmware_info_cmd: {}", to_string(info_reply.error()));
  else log::info(kModule, "firmware_info={}", hex_bytes(*info_reply));
  if (!info_reply || info_reply->size() < 2 || (*info_reply)[1] != head_code::kBootloaderStatusReply) {
    leave_bootloader();
    return std::unexpected(SimulatorError::CommsError);
  }
  const BootloaderInfo info = decode_bootloader_info(*info_reply);
  log::info(kModule, "start_address={:x} end_address={:x}", info.start_address, info.end_address);
  if (!page_fits_frame(info.page_size)) {
    // Its length byte would wrap: the bootloader would be sent frames it cannot read.
    log::warn(kModule, "The bootloader's page size {} cannot be programmed", info.page_size);
    leave_bootloader();
    return std::unexpected(SimulatorError::CommsError);
  }
  const auto pages = build_page_vector(*lines, head_code::kBootloaderStatus, info.end_address, info.page_size);
  return run_page_flow(pages, info.start_address, progress, leave_bootloader);
}

SimulatorResult<> SimulatorConfiguration::burn_brask5_firmware() {
  if (!link_) return std::unexpected(SimulatorError::NotConnected);
  if (link_->identification().connection_type != SimulatorConnectionType::Usb) {
    log::warn(kModule, "Programming Brask5 firmware requires a USB connection");
    return std::unexpected(SimulatorError::NotImplemented);
  }
  log::info(kModule, "Get BK5 device name...");
  const std::string path = link_->name();
  log::info(kModule, "Device name={}", path);
  // The path and identification are copied out before close_link, because reopen_usb_link needs
  // both once the link is gone.
  auto identification = link_->identification();
  close_link();
  // The port can be opened here only after the link has let go of it. A failure is logged and the
  // link is reopened either way.
  if (auto programmer = Programmer::open(path); programmer) {
    (*programmer)->close();
  } else {
    log::warn(kModule, "Failed to open {}", path);
  }
  std::this_thread::sleep_for(1s);
  reopen_usb_link(path, std::move(identification));
  log::warn(kModule, "Burning firmware on Brask 5 simulator is not yet supported");
  return std::unexpected(SimulatorError::NotImplemented);
}

// Writes the flash data area with the head left in its current mode: no reset comes before the
// page flow and nothing needs undoing after it, hence the empty closing step.
SimulatorResult<> SimulatorConfiguration::flash_write_hex(std::uint16_t verify_from, std::string_view hex,
                                                          const ProgressReporter& progress) {
  auto lines = hex_lines(hex);
  if (!lines) return std::unexpected(lines.error());
  const auto pages = build_page_vector(*lines, head_code::kFlash, kFlashDataEnd, kFlashDataPageSize);
  std::string addresses;
  // The separator is left out while the text is empty, so pages at 0x0000 and 0x0080 are logged as
  // "0x0000 0x0080".
  for (const auto& page : pages) addresses += fmt::format("{}0x{:04X}", addresses.empty() ? "" : " ", page_address(page));
  log::debug(kModule, "flash_write_hex: [{}]", addresses);
  return run_page_flow(pages, verify_from, progress, [] {});
}

SimulatorResult<> SimulatorConfiguration::burn_imager_firmware(std::uint8_t imager, std::string_view hex,
                                                               const ProgressReporter& progress) {
  auto lines = hex_lines(hex);
  if (!lines) return std::unexpected(lines.error());
  // The head must acknowledge the start before any page is sent. If it does not, the error is
  // returned as it is and no end command follows.
  if (auto started = program_imager_start(imager, true); !started) return started;
  const auto pages = build_page_vector(*lines, head_code::kImagerFlash, kImagerFirmwareEnd, kImagerPageSize);
  log::info(kModule, "Built {} pages to program", pages.size());
  // The closing step returns nothing to the page flow, so a failed end command shows up only in
  // the log.
  return run_page_flow(pages, 0, progress, [this] {
    if (const auto ended = program_imager_end(); !ended) {
      log::warn(kModule, "Error ending imager programming: {}", to_string(ended.error()));
    }
  });
}

SimulatorResult<> SimulatorConfiguration::program_imager_start(std::uint8_t imager, bool flag) {
  return send_expecting_ack(SimulatorCommand::program_imager_start(imager, flag));
}

SimulatorResult<> SimulatorConfiguration::program_imager_end() {
  return send_expecting_ack(SimulatorCommand::program_imager_end());
}

// Returns the whole reply frame, with the code byte at index 1, and not just the imager's data.
SimulatorResult<SimulatorData> SimulatorConfiguration::program_imager_read(std::uint16_t address) {
  auto reply = send_and_wait(SimulatorCommand::program_imager_read(address), {head_code::kImagerFlashReply});
  if (reply) log::debug(kModule, "Imager data: {}", hex_bytes(*reply));
  return reply;
}

SimulatorResult<> SimulatorConfiguration::program_imager_write(std::uint16_t address,
                                                               std::span<const std::uint8_t> data) {
  auto frame = SimulatorCommand::program_imager_write(address, data);
  // Address and data that cannot be made into a frame are reported as InvalidData, and nothing is
  // sent.
  if (!frame) return std::unexpected(SimulatorError::InvalidData);
  return send_expecting_ack(std::move(*frame));
}

SimulatorResult<SimulatorData> SimulatorConfiguration::program_imager_read_signature(std::uint8_t imager) {
  auto reply = send_and_wait(SimulatorCommand::program_imager_read_signature(imager),
                             {head_code::kImagerSignatureReply});
  if (reply) log::debug(kModule, "Imager signature: {}", hex_bytes(*reply));
  return reply;
}

// Opens the USB port again and makes it the current link. If that fails, the head stays
// disconnected, as burn_brask5_firmware has already closed the old link.
void SimulatorConfiguration::reopen_usb_link(const std::string& path, SimulatorIdentification identification) {
  log::info(kModule, "Reopen simulator connection...");
  auto reopened = SimulatorConnection::open(SimulatorPort::usb(path));
  if (!reopened) {
    log::warn(kModule, "Failed to reopen simulator!");
    return;
  }
  // The identification is put back before replace_link starts the reader, so the new link never
  // runs without it.
  reopened->identification() = std::move(identification);
  replace_link(std::move(*reopened));
  (void)control_led(kLedOn);
}

// Swaps in a new link and starts its reader. The old link is closed first, and the reader starts
// last because it needs both the new link and the new flag. After burn_brask5_firmware the link is
// already closed, so close_link must accept being called twice.
void SimulatorConfiguration::replace_link(SimulatorConnection link) {
  close_link();
  // A new flag is made instead of clearing the old one, so whoever still holds the old flag does
  // not see it go back to false.
  reader_closing_ = std::make_shared<std::atomic<bool>>(false);
  link_.emplace(std::move(link));
  start_reader();
}

}  // namespace bk
