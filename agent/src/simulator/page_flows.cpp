// Writing page frames to a head and reading them back to verify, with progress for the
// client that asked. A page that is refused or not answered ends the flow: a skipped
// page would leave a half-programmed head reported as done.
#include <fmt/format.h>

#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/firmware_pages.h"
#include "simulator/page_programmer.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::programming";

// The reply code of a read-back of pages written with this code.
std::uint8_t read_back_code(std::uint8_t code) {
  return code == head_code::kFlash ? head_code::kFlashPageReply : head_code::kImagerFlashReply;
}

}  // namespace

std::expected<void, PageFailure> PageProgrammer::write_pages(const std::vector<Bytes>& pages,
                                                             const ProgressReporter& progress) {
  const auto total = static_cast<std::uint32_t>(pages.size());
  for (std::uint32_t i = 0; i < total; ++i) {
    progress.position(i + 1, total, "program");
    auto reply = head_.send_and_ack(pages[i]);
    if (!reply) {
      log::warn(kModule, "Error writing firmware page: {}", to_string(reply.error()));
      if (reply.error() == SimulatorError::Interrupted) return std::unexpected(PageFailure{reply.error(), i + 1});
      return std::unexpected(PageFailure{
          SimulatorError(reply.error().kind(), fmt::format("page 0x{:04X} got no answer", page_address(pages[i]))),
          i + 1});
    }
    if (head_code::is_error_reply((*reply)[1])) {
      log::warn(kModule, "Error writing firmware page: page at 0x{:04X} refused ({})",
                page_address(pages[i]), hex_bytes(*reply));
      return std::unexpected(PageFailure{
          SimulatorError(SimulatorError::CommsError, fmt::format("page 0x{:04X} was refused", page_address(pages[i]))),
          i + 1});
    }
    log::debug(kModule, "TX: {} bytes", pages[i].size());
  }
  log::debug(kModule, "Sent all pages!");
  return {};
}

std::expected<void, PageFailure> PageProgrammer::verify_pages(const std::vector<Bytes>& pages,
                                                              std::uint32_t start_address,
                                                              const ProgressReporter& progress) {
  const auto total = static_cast<std::uint32_t>(pages.size());
  for (std::uint32_t i = 0; i < total; ++i) {
    const Bytes& page = pages[i];
    progress.position(i, total, "verify");
    const std::uint16_t address = page_address(page);
    if (address < start_address) continue;
    const std::uint8_t reply_code = read_back_code(page[1]);
    auto reply = head_.send_and_wait({0x04, page[1], static_cast<std::uint8_t>(address),
                                      static_cast<std::uint8_t>(address >> 8)},
                                     {reply_code});
    if (!reply || (*reply)[1] != reply_code) {
      log::warn(kModule, "Error reading firmware page: {}",
                reply ? hex_bytes(*reply) : std::string(to_string(reply.error())));
      progress.verify_mismatch();
      if (!reply && reply.error() == SimulatorError::Interrupted) return std::unexpected(PageFailure{reply.error(), i + 1});
      return std::unexpected(PageFailure{
          SimulatorError(SimulatorError::CommsError, fmt::format("page 0x{:04X} could not be read back", address)),
          i + 1});
    }
    const Bytes read_back(reply->begin() + 2, reply->end());
    const Bytes expected(page.begin() + 4, page.end());
    if (read_back != expected) {
      log::warn(kModule, "verify_page mismatch: {} vs {}", hex_bytes(read_back), hex_bytes(expected));
      progress.verify_mismatch();
      return std::unexpected(PageFailure{
          SimulatorError(SimulatorError::VerifyError, fmt::format("page 0x{:04X} did not verify", address)),
          i + 1});
    }
  }
  return {};
}

SimulatorResult<> PageProgrammer::run_page_flow(const std::vector<Bytes>& pages, std::uint32_t verify_from,
                                                const ProgressReporter& progress,
                                                const std::function<void()>& finish) {
  auto result = write_pages(pages, progress);
  if (result) result = verify_pages(pages, verify_from, progress);
  finish();
  progress.complete(result ? 0 : result.error().page);
  if (!result) return std::unexpected(result.error().error);
  return {};
}

}  // namespace bk
