// Reads and writes of a head's memories for clients: addressed data writes (with the
// Tolva's calibration block kept whole), raw flash pages, the whole main EEPROM, the
// servo-offset patch, and the imagers' small EEPROMs.
#include <fmt/format.h>
#include <thread>

#include "common/head_replies.h"
#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/firmware_pages.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::memory";
constexpr std::size_t kEepromChunk = 128;
constexpr std::size_t kImagerEepromSize = 16;
// The y offset takes two bytes here, the low byte at 11 and the high byte at 12; byte 15 is the
// last of the 16 and holds the checksum.
constexpr std::uint8_t kImagerOffsetByte = 11;
constexpr std::uint8_t kImagerChecksumByte = 15;

std::string error_text(SimulatorError error) { return std::string(to_string(error)); }

// "[2C, 01, -]": the bytes a patch writes, "-" where it leaves the byte alone.
std::string optional_bytes_text(const std::vector<std::optional<std::uint8_t>>& bytes) {
  std::string text = "[";
  for (const auto& byte : bytes) {
    if (text.size() > 1) text += ", ";
    text += byte ? fmt::format("{:02X}", *byte) : std::string("-");
  }
  return text + "]";
}

}  // namespace

// Folds two kinds of failure into one result: a send that got no reply keeps its own error, and a
// reply whose code in byte 1 marks an error becomes CommsError. Any other reply counts as success.
SimulatorResult<> SimulatorConfiguration::send_expecting_ack(Bytes frame) {
  auto reply = send_and_ack(std::move(frame));
  if (!reply) return std::unexpected(reply.error());
  if (head_code::is_error_reply((*reply)[1])) return std::unexpected(SimulatorError::CommsError);
  return {};
}

std::expected<void, std::string> SimulatorConfiguration::write_data(
    std::uint32_t address, std::span<const std::uint8_t> bytes) {
  log::debug(kModule, "Write {} bytes to address {:x}", bytes.size(), address);
  Bytes merged;
  if (data.tolva && address < TolvaCalibration::kBlockSize &&
      !(address == 0 && bytes.size() == TolvaCalibration::kBlockSize)) {
    // The Tolva checks its calibration block as a whole: a part is merged into the
    // block the agent holds and the whole block goes out.
    merged = data.tolva->update(address, bytes);
    // The span now points into merged, which is declared outside this branch so that the bytes
    // live until the loop below has sent them.
    address = 0;
    bytes = merged;
  }
  const std::uint8_t code = is_tolva() ? head_code::kWriteData : head_code::kEepromWrite;
  // 300 bytes leave as chunks of 128, 128 and 44, each answered before the next is sent. An empty
  // span sends nothing and succeeds; a failure returns at once, with the earlier chunks already
  // sent.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(kEepromChunk, bytes.size() - done);
    auto frame = SimulatorCommand::write_data(code, static_cast<std::uint16_t>(address + done),
                                              bytes.subspan(done, n));
    if (!frame) return std::unexpected(std::string("Data too long"));
    log::debug(kModule, "Write {} bytes to EEPROM", n);
    if (auto reply = send_and_ack(std::move(*frame)); !reply) {
      return std::unexpected(error_text(reply.error()));
    }
    log::debug(kModule, "  OK");
    done += n;
  }
  return {};
}

// Returns the whole reply frame, so the page starts at byte 2. on_flash_page, which handles the
// same reply code, ignores pages while bring-up has no flash read running.
std::expected<SimulatorData, std::string> SimulatorConfiguration::flash_read(std::uint16_t address) {
  auto reply = send_and_wait(SimulatorCommand::read_flash_page(address), {head_code::kFlashPageReply});
  if (!reply) return std::unexpected(error_text(reply.error()));
  return std::move(*reply);
}

std::expected<void, std::string> SimulatorConfiguration::flash_write(
    std::uint16_t address, std::span<const std::uint8_t> bytes) {
  auto frame = SimulatorCommand::write_flash(address, bytes);
  if (!frame) return std::unexpected(std::string("At most 252 bytes go in one flash write"));
  if (auto reply = send_and_ack(std::move(*frame)); !reply) {
    return std::unexpected(error_text(reply.error()));
  }
  return {};
}

SimulatorResult<> SimulatorConfiguration::write_complete_eeprom(const Bytes& image,
                                                                const ProgressReporter& progress) {
  log::warn(kModule, "TODO: Write {} bytes to EEPROM", image.size());
  // The checksum is the image's last byte, so its position fixes the one length accepted for this
  // unit type.
  const std::size_t checksum_at = eeprom_checksum_position(identity.unit_type);
  if (image.size() != checksum_at + 1) {
    log::warn(kModule, "An EEPROM image of {} bytes does not fit a head whose image has {}",
              image.size(), checksum_at + 1);
    return std::unexpected(SimulatorError::InvalidData);
  }
  Bytes copy = image;
  // The old checksum must not count in the sum. The new one brings all bytes to 0xAA modulo 256:
  // if the others sum to 0xF0, 0xAA - 0xF0 wraps to 0xBA, and 0xF0 + 0xBA is 0x1AA.
  copy[checksum_at] = 0;
  copy[checksum_at] = static_cast<std::uint8_t>(0xAA - byte_sum(copy));
  for (std::size_t at = 0; at < copy.size(); at += kEepromChunk) {
    progress.position(at, copy.size());
    const std::size_t n = std::min(kEepromChunk, copy.size() - at);
    auto frame = SimulatorCommand::write_eeprom(static_cast<std::uint16_t>(at),
                                                std::span(copy).subspan(at, n));
    if (!frame || !send_expecting_ack(std::move(*frame))) {
      return std::unexpected(SimulatorError::CommsError);
    }
  }
  progress.complete();
  // The held image changes only after every chunk was acknowledged, and it takes the copy with the
  // fresh checksum, not the caller's bytes.
  data.eeprom_image = std::move(copy);
  return {};
}

// Value i covers image bytes 2i and 2i+1, and an empty value leaves both alone. The steps run in
// order: patched bytes, main checksum, the imagers' copies of the y offset, then a reset; a
// failure stops there and leaves the earlier writes in place.
SimulatorResult<> SimulatorConfiguration::patch_eeprom_data(
    const std::vector<std::optional<std::uint16_t>>& values) {
  std::vector<std::optional<std::uint8_t>> bytes;
  for (const auto& value : values) {
    if (value) {
      // Low byte first: 0x012C becomes 2C, 01.
      bytes.emplace_back(static_cast<std::uint8_t>(*value & 0xFF));
      bytes.emplace_back(static_cast<std::uint8_t>(*value >> 8));
    } else {
      bytes.insert(bytes.end(), 2, std::nullopt);
    }
  }
  log::debug(kModule, "patch_eeprom_data: {}", optional_bytes_text(bytes));
  const std::size_t checksum_at = eeprom_checksum_position(identity.unit_type);
  auto& image = data.eeprom_image;
  // The image must reach its checksum byte and the patch must end before it; otherwise the writes
  // below would index past the image or the patch would land on the checksum.
  if (image.size() <= checksum_at || bytes.size() > checksum_at) {
    log::warn(kModule, "Patch of {} bytes refused: the EEPROM image holds {} bytes, checksum at {}",
              bytes.size(), image.size(), checksum_at);
    return std::unexpected(SimulatorError::InvalidData);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!bytes[i]) continue;
    image[i] = *bytes[i];
    const std::uint8_t one[] = {*bytes[i]};
    auto frame = SimulatorCommand::write_eeprom(static_cast<std::uint16_t>(i), one);
    if (!send_expecting_ack(std::move(*frame))) return std::unexpected(SimulatorError::NotConnected);
  }
  image[checksum_at] = 0;
  image[checksum_at] = static_cast<std::uint8_t>(0xAA - byte_sum(std::span(image).first(checksum_at + 1)));
  const std::uint8_t checksum[] = {image[checksum_at]};
  if (!send_expecting_ack(*SimulatorCommand::write_eeprom(static_cast<std::uint16_t>(checksum_at), checksum))) {
    return std::unexpected(SimulatorError::NotConnected);
  }

  // The imagers keep their head's y offset (image bytes 2-3 and 6-7) as well.
  const int imagers = identity.head_type < 16 ? 1 : 2;
  // A head type of 16 or more has a nonzero upper nibble, which on_imager_info takes from the
  // second imager.
  for (int imager = 1; imager <= imagers; ++imager) {
    const std::size_t low = imager == 1 ? 2 : 6;
    // The read comes before the test for a patched offset, so an imager that does not answer fails
    // the call even when nothing is to be written to it.
    auto eeprom = imager_read_eeprom(static_cast<std::uint8_t>(imager));
    if (!eeprom) return std::unexpected(eeprom.error());
    if (bytes.size() <= low || !bytes[low]) continue;
    Bytes written = *eeprom;
    written[kImagerOffsetByte] = *bytes[low];
    written[kImagerOffsetByte + 1] = low + 1 < bytes.size() ? bytes[low + 1].value_or(0) : 0;
    written[kImagerChecksumByte] = 0;
    written[kImagerChecksumByte] = static_cast<std::uint8_t>(0xAA - byte_sum(written));
    const auto index = static_cast<std::uint8_t>(imager);
    if (!send_expecting_ack(*SimulatorCommand::imager_eeprom_write(
            index, kImagerOffsetByte, std::span(written).subspan(kImagerOffsetByte, 2))) ||
        !send_expecting_ack(*SimulatorCommand::imager_eeprom_write(
            index, kImagerChecksumByte, std::span(written).subspan(kImagerChecksumByte, 1)))) {
      return std::unexpected(SimulatorError::NotConnected);
    }
    // The read-back is only logged; a difference or a failed read does not change the result.
    const auto read_back = imager_read_eeprom(index);
    log::debug(kModule, "EEPROM verify: {} - {}", hex_bytes(written),
               read_back ? hex_bytes(*read_back) : std::string(to_string(read_back.error())));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return reset_device(false);
}

// Strips the two header bytes and guarantees exactly 16 bytes, which lets patch_eeprom_data index
// bytes 11 to 15 without checking.
SimulatorResult<Bytes> SimulatorConfiguration::imager_read_eeprom(std::uint8_t imager) {
  auto reply = send_and_wait(SimulatorCommand::imager_eeprom_read(imager),
                             {head_code::kImagerEepromReply});
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != kImagerEepromSize + 2 || (*reply)[1] != head_code::kImagerEepromReply) {
    return std::unexpected(SimulatorError::InvalidData);
  }
  return Bytes(reply->begin() + 2, reply->end());
}

// Stricter than send_expecting_ack: the reply must carry the acknowledgement code itself, and any
// other reply is InvalidData.
SimulatorResult<> SimulatorConfiguration::imager_write_eeprom(std::uint8_t imager, std::uint8_t offset,
                                                              std::span<const std::uint8_t> bytes) {
  auto frame = SimulatorCommand::imager_eeprom_write(imager, offset, bytes);
  if (!frame) return std::unexpected(SimulatorError::InvalidData);
  auto reply = send_and_ack(std::move(*frame));
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() < 2 || (*reply)[1] != head_code::kAck) return std::unexpected(SimulatorError::InvalidData);
  return {};
}

}  // namespace bk
