// An imager's gain and exposure, and its information record.
#include <thread>

#include "platform/log.h"
#include "simulator/configuration.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::imager";
constexpr auto kImagerSettle = std::chrono::milliseconds(75);
}  // namespace

std::expected<void, std::string> SimulatorConfiguration::set_imager(
    std::uint8_t imager, std::optional<std::uint8_t> gain, std::optional<std::uint8_t> exposure) {
  // Imager 1 goes into the frame as index 0.
  const auto index = static_cast<std::uint8_t>(imager - 1);
  Bytes frame;
  // Gain wins when both values are given. With neither, the call ends here before anything is sent
  // or expected.
  if (gain) frame = SimulatorCommands::write_imager_data_command(index, 1, *gain);
  else if (exposure) frame = SimulatorCommands::write_imager_data_command(index, 2, *exposure);
  else return std::unexpected(std::string("Missing parameters"));
  // Armed before the send: the acknowledgement may come during the sleep below, and the slot must
  // already be looking for it.
  reply_slot_->expect({head_code::kAck});
  if (const auto sent = send_command(std::move(frame)); !sent) return sent;
  // Blocks the caller for the full 75 ms even when the head answers sooner. The reply time-out
  // starts only after it.
  std::this_thread::sleep_for(kImagerSettle);
  if (!reply_slot_->wait(kReplyTimeout)) return std::unexpected(std::string(to_string(SimulatorError::CommsError)));
  return {};
}

SimulatorResult<> SimulatorConfiguration::write_imager_data(std::uint8_t index, std::uint8_t reg,
                                                            std::uint8_t value) {
  Bytes frame = SimulatorCommands::write_imager_data_command(index, reg, value);
  log::debug(kModule, ">>>>>>>>>>>>>> set_imager {}", hex_bytes(frame));
  // The acknowledgement's content is dropped; callers learn only whether it came.
  if (auto reply = send_and_ack(std::move(frame)); !reply) return std::unexpected(reply.error());
  return {};
}

SimulatorResult<SimulatorData> SimulatorConfiguration::read_imager(std::uint8_t imager, bool all) {
  if (all) {
    // Both records are asked for again, imager is ignored, and the data returned is empty.
    read_imagers();
    return SimulatorData{};
  }
  // A frame of four bytes, as its first byte says.
  return send_and_wait({0x04, head_code::kImagerQuery, static_cast<std::uint8_t>(imager - 1), 0x0A},
                       {head_code::kImagerInfoReply});
}

}  // namespace bk
