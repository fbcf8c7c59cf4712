#include "simulator/page_programmer.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/firmware_pages.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::programming";
constexpr std::uint8_t kMcuG = 'g';
constexpr std::uint32_t kFlashDataEnd = 0xFFFF;
constexpr std::uint32_t kFlashDataPageSize = 128;
constexpr std::uint32_t kImagerFirmwareEnd = 2048;
constexpr std::uint32_t kImagerPageSize = 16;

// The HEX text's lines, or InvalidData (logged) when it is not text or not sound HEX.
SimulatorResult<std::vector<std::string>> hex_lines(std::string_view hex) {
  if (!is_valid_utf8(hex)) {
    log::warn(kModule, "Error in firmware data: {}", "not UTF-8 text");
    return std::unexpected(SimulatorError(SimulatorError::InvalidData, "the firmware is not UTF-8 text"));
  }
  auto lines = checked_hex_lines(hex);
  if (!lines) {
    log::warn(kModule, "Error in firmware data: {}", lines.error());
    return std::unexpected(SimulatorError(SimulatorError::InvalidData, "the firmware is not valid HEX: " + lines.error()));
  }
  return std::move(*lines);
}

// The lines of a HEX text that holds data and fits below end, checked before the head
// is touched; otherwise InvalidData with the reason (logged).
SimulatorResult<std::vector<std::string>> image_lines(std::string_view hex, std::uint32_t end) {
  auto lines = hex_lines(hex);
  if (!lines) return lines;
  if (!holds_data_records(*lines)) {
    log::warn(kModule, "Error in firmware data: {}", "no data records");
    return std::unexpected(SimulatorError(SimulatorError::InvalidData, "the firmware holds no data records"));
  }
  if (const auto past = record_past(*lines, end)) {
    log::warn(kModule, "Error in firmware data: {}", *past);
    return std::unexpected(SimulatorError(SimulatorError::InvalidData, "the firmware does not fit: " + *past));
  }
  return lines;
}

}  // namespace

SimulatorResult<> PageProgrammer::burn_firmware(std::string_view hex, const ProgressReporter& progress) {
  if (head_.is_brask5()) return head_.brask5_updater().refuse_hex_firmware();
  const bool v4_family = head_.is_tolva() || head_.is_probably_tolva() || head_.is_brask4() ||
                         head_.is_brask4_mk2() || head_.identity.mcu == kMcuG;
  if (!v4_family) {
    log::warn(kModule, "Cannot burn firmware on this simulator");
    return std::unexpected(SimulatorError::NotImplemented);
  }
  // Checked whole before the head is reset; the bootloader's own end is checked once it
  // has said where that is, still before any page.
  auto lines = image_lines(hex, kFlashDataEnd + 1);
  if (!lines) return std::unexpected(lines.error());

  log::info(kModule, "burn_firmware: open in bootloader mode...");
  const auto opened = head_.reset_device(true);
  log::info(kModule, "burn_firmware: open_bootloader returned {}",
            opened ? std::string("Ok") : std::string(to_string(opened.error())));
  const auto leave_bootloader = [this] {
    if (const auto reset = head_.reset_device(false); !reset) {
      log::warn(kModule, "Error {} resetting device in normal mode", to_string(reset.error()));
    }
  };

  auto info_reply = head_.send_and_wait(SimulatorCommand::request_bootloader_status(),
                                        {head_code::kBootloaderStatusReply, head_code::kStatusReply});
  if (!info_reply) log::warn(kModule, "Error sending req_firmware_info_cmd: {}", to_string(info_reply.error()));
  else log::info(kModule, "firmware_info={}", hex_bytes(*info_reply));
  if (!info_reply || info_reply->size() < 2 || (*info_reply)[1] != head_code::kBootloaderStatusReply) {
    leave_bootloader();
    if (!info_reply && info_reply.error() == SimulatorError::Interrupted) return std::unexpected(info_reply.error());
    const bool by_lines = !(head_.is_tolva() || head_.identity.mcu == kMcuG);
    if (by_lines && head_.has_link() && !head_.link()->has_reset_lines()) {
      return std::unexpected(SimulatorError(
          SimulatorError::NoBootloader,
          fmt::format("the link to {} has no reset lines: put the head into its bootloader by hand",
                      head_.serial())));
    }
    return std::unexpected(SimulatorError(SimulatorError::NoBootloader, "no bootloader status answer"));
  }
  const BootloaderInfo info = decode_bootloader_info(*info_reply);
  log::info(kModule, "start_address={:x} end_address={:x}", info.start_address, info.end_address);
  if (!page_fits_frame(info.page_size)) {
    // Its length byte would wrap: the bootloader would be sent frames it cannot read.
    log::warn(kModule, "The bootloader's page size {} cannot be programmed", info.page_size);
    leave_bootloader();
    return std::unexpected(SimulatorError::CommsError);
  }
  if (const auto past = record_past(*lines, info.end_address)) {
    log::warn(kModule, "Error in firmware data: {} (the bootloader ends at 0x{:04X})", *past, info.end_address);
    leave_bootloader();
    return std::unexpected(SimulatorError(SimulatorError::InvalidData,
                                          "the firmware does not fit below the bootloader: " + *past));
  }
  const auto pages = build_page_vector(*lines, head_code::kBootloaderStatus, info.end_address, info.page_size);
  return run_page_flow(pages, info.start_address, progress, leave_bootloader);
}

SimulatorResult<> PageProgrammer::flash_write_hex(std::uint16_t verify_from, std::string_view hex,
                                                  const ProgressReporter& progress) {
  auto lines = image_lines(hex, kFlashDataEnd + 1);
  if (!lines) return std::unexpected(lines.error());
  const auto pages = build_page_vector(*lines, head_code::kFlash, kFlashDataEnd, kFlashDataPageSize);
  std::string addresses;
  for (const auto& page : pages) addresses += fmt::format("{}0x{:04X}", addresses.empty() ? "" : " ", page_address(page));
  log::debug(kModule, "flash_write_hex: [{}]", addresses);
  return run_page_flow(pages, verify_from, progress, [] {});
}

SimulatorResult<> PageProgrammer::burn_imager_firmware(std::uint8_t imager, std::string_view hex,
                                                       const ProgressReporter& progress) {
  auto lines = image_lines(hex, kImagerFirmwareEnd);
  if (!lines) return std::unexpected(lines.error());
  if (auto started = head_.imagers().program_imager_start(imager, true); !started) return started;
  const auto pages = build_page_vector(*lines, head_code::kImagerFlash, kImagerFirmwareEnd, kImagerPageSize);
  log::info(kModule, "Built {} pages to program", pages.size());
  return run_page_flow(pages, 0, progress, [this] {
    if (const auto ended = head_.imagers().program_imager_end(); !ended) {
      log::warn(kModule, "Error ending imager programming: {}", to_string(ended.error()));
    }
  });
}

}  // namespace bk
