// The Vorn's longer exchanges over the link: the calibration read and upload, erasing
// the calibration, and firmware transfers.
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.h"
#include "vorn/device_commands.h"
#include "vorn/firmware_frames.h"
#include "vorn/vorn.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::transfer";
constexpr auto kAckWait = std::chrono::seconds(40);
constexpr auto kDigestAckWait = std::chrono::seconds(30);

// The whole file, or why it cannot be sent.
std::expected<std::vector<std::uint8_t>, std::string> read_firmware(const std::filesystem::path& path,
                                                                    std::uintmax_t limit) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error == std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("{} does not exist", path.string()));
  }
  if (error) return std::unexpected(fmt::format("{} cannot be read: {}", path.string(), error.message()));
  if (size > limit) {
    return std::unexpected(fmt::format("{} is too large: {} bytes, at most {}", path.string(), size, limit));
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::unexpected(fmt::format("{} cannot be read", path.string()));
  }
  return bytes;
}

}  // namespace

void Vorn::request_calibration_chunk(VornLink& link, std::uint32_t chunk) {
  link.write_queue(command_line(fmt::format("cal {}", chunk)));
}

// The lock covers only the step of the read's state. The request for the next chunk and the posted
// result go out after it is released, so neither runs while calibration_mutex_ is held.
void Vorn::handle_calibration_chunk(VornLink& link, std::uint32_t chunk, const std::string& data) {
  CalibrationRead::Step step;
  {
    std::lock_guard lock(calibration_mutex_);
    step = calibration_.on_chunk(chunk, data);
  }
  if (step.request) request_calibration_chunk(link, *step.request);
  if (step.result) post({{"action", "event"}, {"event", "cal"}, {"cal", std::move(*step.result)}});
}

Outcome Vorn::save_calibration(const json& value) {
  const auto link = current_link();
  if (!link || link->ended()) return std::unexpected(std::string(kNotConnected));
  for (const auto& command : calibration_upload_commands(value)) {
    log::debug(kModule, "CAL: {}", command);
    if (auto sent = send_command(command); !sent) return sent;
  }
  post({{"action", "event"}, {"event", "savecal"}, {"complete", true}});
  return {};
}

Outcome Vorn::erase_calibration(std::string_view code) {
  if (!settings_.erase_digest) {
    log::warn(kModule, "Calibration erase refused: no vorn_erase_digest in config.json");
    return std::unexpected(std::string("erasing is not set up: config.json has no vorn_erase_digest"));
  }
  if (!erase_code_matches(code, *settings_.erase_digest)) {
    const auto digest = sha1(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
    log::debug(kModule, "Incorrect hash: {}", hex(digest));
    return std::unexpected(std::string("the erase code is not the right one"));
  }
  const auto link = current_link();
  if (!link || link->ended()) return std::unexpected(std::string(kNotConnected));
  return send_command("erasecal");
}

Outcome Vorn::update_firmware(std::int64_t value, const std::filesystem::path& path, std::stop_token stop) {
  const auto end = run_transfer(value, path, stop);
  release_transfer();
  if (!end) return std::unexpected(end.error());
  json event = {{"action", "firmware"}, {"error", end->result < 1}, {"result", end->result}};
  if (end->result < 1) {
    log::warn(kModule, "VORN firmware transfer failed: {}", end->reason);
    event["reason"] = end->reason;
  }
  post(std::move(event));
  return {};
}

std::expected<Vorn::TransferEnd, std::string> Vorn::run_transfer(std::int64_t value, const std::filesystem::path& path,
                                                                 std::stop_token stop) {
  const auto link = current_link();
  if (!link || link->ended()) return std::unexpected(std::string(kNotConnected));
  const auto firmware = read_firmware(path, kMaxFirmwareSize);
  if (!firmware) return std::unexpected(firmware.error());
  link->clear_ack();
  link->write_queue(command_line(firmware_announcement(value, firmware->size())));
  return transfer(*link, *firmware, stop);
}

// The whole exchange after "fw": its acknowledgement, the frames with theirs, the
// digest and the final answer. A link that ends, or a stop, ends it at once.
Vorn::TransferEnd Vorn::transfer(VornLink& link, std::span<const std::uint8_t> firmware, std::stop_token stop) {
  const auto stopped = [&]() -> std::optional<TransferEnd> {
    if (stop.stop_requested()) return TransferEnd{0, std::string(kStopping)};
    if (link.ended()) {
      log::warn(kModule, "VORN link lost during the firmware transfer");
      return TransferEnd{0, "the link to the Vorn was lost during the transfer"};
    }
    return std::nullopt;
  };
  if (!link.wait_ack(kAckWait, stop).arrived) {
    if (auto end = stopped()) return *end;
    log::warn(kModule, "Timed out");
    return {0, "the Vorn did not acknowledge the transfer's announcement"};
  }
  Sha1 digest;
  const std::size_t total = firmware.size();
  std::uint8_t sequence = 0;
  for (std::size_t offset = 0; offset < total; offset += kFirmwareBlock) {
    if (auto end = stopped()) return *end;
    const auto block = firmware.subspan(offset, std::min(kFirmwareBlock, total - offset));
    digest.update(block);
    link.write_queue(firmware_frame(sequence++, block));
    const auto ack = link.wait_ack(kAckWait, stop);
    if (!ack.arrived) {
      if (auto end = stopped()) return *end;
      log::warn(kModule, "No response - try to continue");
    }
    // A refused frame leaves the device out of step; what follows would be read as text.
    if (ack.arrived && ack.value < 0) {
      log::warn(kModule, "VORN refused firmware block at {}: {}", offset, ack.value);
      return {ack.value, fmt::format("the Vorn refused the block at {}: {}", offset, ack.value)};
    }
    post({{"action", "firmware"}, {"start", offset}, {"end", offset + block.size() - 1}, {"total", total}});
  }
  const auto sha = digest.finish();
  log::info(kModule, "SHA1={}", hex(sha));
  link.write_queue(std::vector<std::uint8_t>(sha.begin(), sha.end()));
  const auto ack = link.wait_ack(kDigestAckWait, stop);
  if (!ack.arrived) {
    if (auto end = stopped()) return *end;
    return {0, "the Vorn did not answer the firmware's digest"};
  }
  return {ack.value, ack.value < 1 ? fmt::format("the Vorn refused the firmware: {}", ack.value) : std::string()};
}

}  // namespace bk::vorn
