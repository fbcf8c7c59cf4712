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

std::expected<std::vector<std::uint8_t>, std::string> read_firmware(const std::filesystem::path& path,
                                                                    std::uintmax_t limit) {
  std::error_code error;
  // The error_code overload reports a missing file as an error text instead of throwing, and the
  // limit is checked before any memory is taken.
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
  if (size > limit) return std::unexpected(fmt::format("{}: {} bytes is too large", path.string(), size));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  // This one test covers a file that cannot be opened, since a failed stream refuses the read, and
  // one that has become shorter since its size was taken.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::unexpected(fmt::format("{}: cannot be read", path.string()));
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

void Vorn::save_calibration(const json& value) {
  for (const auto& command : calibration_upload_commands(value)) {
    log::debug(kModule, "CAL: {}", command);
    send_command(command);
  }
  // Posted once all commands have been handed on; no answer from the device is looked at here.
  post({{"action", "event"}, {"event", "savecal"}, {"complete", true}});
}

// True means that the erase command was handed on, not that the device has confirmed it.
bool Vorn::erase_calibration(std::string_view code) {
  if (!settings_.erase_digest) {
    log::warn(kModule, "Calibration erase refused: no vorn_erase_digest in config.json");
    return false;
  }
  if (!erase_code_matches(code, *settings_.erase_digest)) {
    const auto digest = sha1(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
    log::debug(kModule, "Incorrect hash: {}", hex(digest));
    return false;
  }
  send_command("erasecal");
  return true;
}

// Everything that can be refused is checked here and returned to the caller; once the thread runs,
// the outcome arrives only as "firmware" events.
std::expected<void, std::string> Vorn::update_firmware(std::int64_t value, const std::filesystem::path& path) {
  auto firmware = read_firmware(path, kMaxFirmwareSize);
  if (!firmware) return std::unexpected(firmware.error());
  const auto link = current_link();
  if (!link || link->ended()) return std::unexpected(std::string("VORN not connected"));
  // The exchange tests and claims the flag in one step, so of two simultaneous callers only one
  // goes on.
  if (transferring_.exchange(true)) return std::unexpected(std::string("a firmware transfer is running"));
  // Assigning to a std::thread that is still joinable ends the program. The flag was clear, so
  // that thread has already left transfer and the join is short.
  if (transfer_.joinable()) transfer_.join();  // the previous one, finished
  // An old acknowledgement left in the slot would satisfy the first wait. It is cleared before the
  // announcement is queued, as clearing afterwards could throw away the real answer.
  link->clear_ack();
  link->write_queue(command_line(firmware_announcement(value, firmware->size())));
  // The thread's own shared_ptr keeps the link alive for the whole transfer. It also uses this, so
  // it has to be joined before the Vorn is destroyed.
  transfer_ = std::thread([this, link, bytes = std::move(*firmware)]() mutable {
    transfer(std::move(link), std::move(bytes));
    transferring_ = false;
  });
  return {};
}

// The whole exchange after "fw": its acknowledgement, the frames with theirs, the
// digest and the final answer. A link that ends stops it at once.
void Vorn::transfer(std::shared_ptr<VornLink> link, std::vector<std::uint8_t> firmware) {
  // Results below 1 count as errors: 0 stands for a timeout or lost link as well as a device
  // answer of 0, and negative values come from the device.
  const auto finish = [this](std::int8_t result) {
    post({{"action", "firmware"}, {"error", result < 1}, {"result", result}});
  };
  // Only the arrival counts here; the value of this first acknowledgement is not examined.
  if (!link->wait_ack(kAckWait).arrived) {
    log::warn(kModule, "Timed out");
    finish(0);
    return;
  }
  Sha1 digest;
  const std::size_t total = firmware.size();
  std::uint8_t sequence = 0;
  for (std::size_t offset = 0; offset < total; offset += kFirmwareBlock) {
    // Cancelling ends the thread without a final event.
    if (cancel_transfer_) return;
    // The last block may be shorter: were kFirmwareBlock 1000, a total of 2500 would give 1000,
    // 1000 and 500, the last reported as start 2000, end 2499.
    const auto block = std::span(firmware).subspan(offset, std::min(kFirmwareBlock, total - offset));
    digest.update(block);
    // The sequence is one byte and wraps from 255 to 0, so the 257th frame carries 0 again. The
    // digest takes the bare block, not the frame built from it.
    link->write_queue(firmware_frame(sequence++, block));
    const auto ack = link->wait_ack(kAckWait);
    if (!ack.arrived && link->ended()) {
      log::warn(kModule, "VORN link lost during the firmware transfer");
      finish(0);
      return;
    }
    // With the link still up, a missing answer is tolerated and the next block follows; the
    // progress event is posted all the same.
    if (!ack.arrived) log::warn(kModule, "No response - try to continue");
    // A refused frame leaves the device out of step; what follows would be read as text.
    if (ack.arrived && ack.value < 0) {
      log::warn(kModule, "VORN refused firmware block at {}: {}", offset, ack.value);
      finish(ack.value);
      return;
    }
    post({{"action", "firmware"}, {"start", offset}, {"end", offset + block.size() - 1}, {"total", total}});
  }
  const auto sha = digest.finish();
  log::info(kModule, "SHA1={}", hex(sha));
  link->write_queue(std::vector<std::uint8_t>(sha.begin(), sha.end()));
  const auto ack = link->wait_ack(kDigestAckWait);
  finish(ack.arrived ? ack.value : 0);
}

}  // namespace bk::vorn
