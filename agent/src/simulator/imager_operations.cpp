/*
 * Turns each imager request into one command frame and hands it to the head's configuration
 * object, which sends it and waits for the reply. Changes need only an acknowledgement, while
 * reads name the reply code they wait for and return that whole frame. Errors from the head's
 * calls go back to the caller. Nothing is kept here between calls, so the head must outlive this
 * object.
 */
#include "simulator/imager_operations.h"

#include "platform/log.h"
#include "simulator/configuration.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::imager";
constexpr std::string_view kProgrammingModule = "simulator::programming";
constexpr auto kImagerSettle = std::chrono::milliseconds(75);
}  // namespace

SimulatorResult<> ImagerOperations::set_imager(std::uint8_t imager, std::optional<std::uint8_t> gain,
                                               std::optional<std::uint8_t> exposure) {
  // Callers count imagers from 1 and the frame from 0: imager 2 is sent as 1.
  const auto index = static_cast<std::uint8_t>(imager - 1);
  Bytes frame;
  // Register 1 takes the gain and register 2 the exposure. One call writes one of them, so when
  // both are given the exposure is ignored.
  if (gain) frame = SimulatorCommands::write_imager_data_command(index, 1, *gain);
  else if (exposure) frame = SimulatorCommands::write_imager_data_command(index, 2, *exposure);
  else return std::unexpected(SimulatorError(SimulatorError::InvalidData, "Missing parameters"));
  return head_.send_and_settle(std::move(frame), kImagerSettle);
}

SimulatorResult<> ImagerOperations::write_imager_data(std::uint8_t index, std::uint8_t reg, std::uint8_t value) {
  Bytes frame = SimulatorCommands::write_imager_data_command(index, reg, value);
  // Logged before the send, because the frame is moved away there.
  log::debug(kModule, ">>>>>>>>>>>>>> set_imager {}", hex_bytes(frame));
  if (auto reply = head_.send_and_ack(std::move(frame)); !reply) return std::unexpected(reply.error());
  return {};
}

SimulatorResult<SimulatorData> ImagerOperations::read_imager(std::uint8_t imager, bool all) {
  if (all) {
    // Here imager is not used, and the empty data returned only says that the request was made;
    // the records are not in it.
    head_.flash_reader().read_imagers();
    return SimulatorData{};
  }
  // The leading 0x04 is the length byte, counting itself and the three bytes after it.
  return head_.send_and_wait({0x04, head_code::kImagerQuery, static_cast<std::uint8_t>(imager - 1), 0x0A},
                             {head_code::kImagerInfoReply});
}

SimulatorResult<> ImagerOperations::program_imager_start(std::uint8_t imager, bool flag) {
  return head_.send_expecting_ack(SimulatorCommand::program_imager_start(imager, flag));
}

SimulatorResult<> ImagerOperations::program_imager_end() {
  return head_.send_expecting_ack(SimulatorCommand::program_imager_end());
}

SimulatorResult<SimulatorData> ImagerOperations::program_imager_read(std::uint16_t address) {
  auto reply = head_.send_and_wait(SimulatorCommand::program_imager_read(address), {head_code::kImagerFlashReply});
  if (reply) log::debug(kProgrammingModule, "Imager data: {}", hex_bytes(*reply));
  return reply;
}

SimulatorResult<> ImagerOperations::program_imager_write(std::uint16_t address, std::span<const std::uint8_t> data) {
  auto frame = SimulatorCommand::program_imager_write(address, data);
  // No frame could be built from this address and data, so nothing is sent to the head.
  if (!frame) return std::unexpected(SimulatorError::InvalidData);
  return head_.send_expecting_ack(std::move(*frame));
}

SimulatorResult<SimulatorData> ImagerOperations::program_imager_read_signature(std::uint8_t imager) {
  // Only a successful reply is logged; an error is returned as it came.
  auto reply = head_.send_and_wait(SimulatorCommand::program_imager_read_signature(imager),
                                   {head_code::kImagerSignatureReply});
  if (reply) log::debug(kProgrammingModule, "Imager signature: {}", hex_bytes(*reply));
  return reply;
}

}  // namespace bk
