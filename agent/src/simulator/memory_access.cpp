#include "simulator/memory_access.h"

#include <fmt/format.h>
#include <thread>

#include "common/head_replies.h"
#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/firmware_pages.h"
#include "simulator/saved_files.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::memory";
// The client's reads and the default image are logged with the bring-up reads.
constexpr std::string_view kReadModule = "simulator::flash";
constexpr std::size_t kEepromChunk = 128;
// The main flash: 16-bit addresses, read a page at a time.
constexpr std::uint32_t kFlashSize = 0x10000;
constexpr std::uint32_t kFlashPageSize = 128;
constexpr std::size_t kImagerEepromSize = 16;
constexpr std::uint8_t kImagerOffsetByte = 11;
constexpr std::uint8_t kImagerChecksumByte = 15;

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

std::size_t MemoryAccess::eeprom_size() const {
  return eeprom_checksum_position(head_.identity.unit_type) + 1;
}

SimulatorResult<Bytes> MemoryAccess::read_eeprom(std::uint32_t address, std::uint32_t count,
                                                 std::uint32_t tag) {
  const std::size_t size = eeprom_size();
  if (address >= size || count > size - address) {
    return std::unexpected(SimulatorError(
        SimulatorError::InvalidData,
        fmt::format("the EEPROM holds {} bytes: {} from address {:#x} pass its end", size, count, address)));
  }
  Bytes collected;
  while (collected.size() < count) {
    const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(count - collected.size(), kEepromChunk));
    const auto at = static_cast<std::uint32_t>(address + collected.size());
    log::debug(kReadModule, "Read #{}: {} bytes of {} from address {:x}", tag, n, count, at);
    auto reply = head_.send_and_wait(SimulatorCommands::read_data_command(static_cast<std::uint16_t>(at), n),
                                     {head_code::kEepromReply});
    if (!reply) {
      return std::unexpected(SimulatorError(reply.error().kind(),
                                            fmt::format("no EEPROM data came for address {:#x}", at)));
    }
    if ((*reply)[1] != head_code::kEepromReply) {
      return std::unexpected(SimulatorError(SimulatorError::EepromError,
                                            fmt::format("the head refused the read at {:#x}", at)));
    }
    ++read_echoes_;
    if (reply->size() <= 2) {
      // A head that answers with no data would be asked for the same block forever.
      return std::unexpected(SimulatorError(SimulatorError::EepromError,
                                            fmt::format("the head sent no data for address {:#x}", at)));
    }
    collected.insert(collected.end(), reply->begin() + 2, reply->end());
  }
  collected.resize(count);
  return collected;
}

bool MemoryAccess::take_read_echo() {
  if (read_echoes_ == 0) return false;
  --read_echoes_;
  return true;
}

SimulatorResult<> MemoryAccess::write_data(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  log::debug(kModule, "Write {} bytes to address {:x}", bytes.size(), address);
  auto& data = head_.data;
  Bytes merged;
  if (data.tolva && address < TolvaCalibration::kBlockSize &&
      !(address == 0 && bytes.size() == TolvaCalibration::kBlockSize)) {
    // The Tolva checks its calibration block as a whole: a part is merged into the
    // block the agent holds and the whole block goes out.
    merged = data.tolva->update(address, bytes);
    address = 0;
    bytes = merged;
  }
  const std::uint8_t code = head_.is_tolva() ? head_code::kWriteData : head_code::kEepromWrite;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(kEepromChunk, bytes.size() - done);
    auto frame = SimulatorCommand::write_data(code, static_cast<std::uint16_t>(address + done),
                                              bytes.subspan(done, n));
    if (!frame) return std::unexpected(SimulatorError(SimulatorError::InvalidData, "Data too long"));
    log::debug(kModule, "Write {} bytes to EEPROM", n);
    if (auto reply = head_.send_expecting_ack(std::move(*frame)); !reply) {
      image_unknown_ = true;
      return std::unexpected(reply.error());
    }
    log::debug(kModule, "  OK");
    follow_write(address + done, bytes.subspan(done, n));
    done += n;
  }
  return {};
}

SimulatorResult<SimulatorData> MemoryAccess::flash_read(std::uint32_t address) {
  if (address + kFlashPageSize > kFlashSize) {
    return std::unexpected(SimulatorError(
        SimulatorError::InvalidData,
        fmt::format("the flash ends at {:#x}: a page read from {:#x} passes it", kFlashSize, address)));
  }
  return head_.send_and_wait(SimulatorCommand::read_flash_page(static_cast<std::uint16_t>(address)),
                             {head_code::kFlashPageReply});
}

SimulatorResult<> MemoryAccess::flash_write(std::uint16_t address, std::span<const std::uint8_t> bytes) {
  auto frame = SimulatorCommand::write_flash(address, bytes);
  if (!frame) {
    return std::unexpected(SimulatorError(SimulatorError::InvalidData, "At most 252 bytes go in one flash write"));
  }
  if (auto reply = head_.send_and_ack(std::move(*frame)); !reply) return std::unexpected(reply.error());
  return {};
}

SimulatorResult<> MemoryAccess::write_complete_eeprom(const Bytes& image, const ProgressReporter& progress) {
  log::warn(kModule, "TODO: Write {} bytes to EEPROM", image.size());
  const std::size_t checksum_at = eeprom_checksum_position(head_.identity.unit_type);
  if (image.size() != checksum_at + 1) {
    log::warn(kModule, "An EEPROM image of {} bytes does not fit a head whose image has {}",
              image.size(), checksum_at + 1);
    return std::unexpected(SimulatorError(
        SimulatorError::InvalidData,
        fmt::format("the EEPROM image has {} bytes, the head's has {}", image.size(), checksum_at + 1)));
  }
  Bytes copy = image;
  copy[checksum_at] = 0;
  copy[checksum_at] = static_cast<std::uint8_t>(0xAA - byte_sum(copy));
  for (std::size_t at = 0; at < copy.size(); at += kEepromChunk) {
    progress.position(at, copy.size());
    const std::size_t n = std::min(kEepromChunk, copy.size() - at);
    auto frame = SimulatorCommand::write_eeprom(static_cast<std::uint16_t>(at),
                                                std::span(copy).subspan(at, n));
    if (!frame || !head_.send_expecting_ack(std::move(*frame))) {
      image_unknown_ = true;
      return std::unexpected(SimulatorError::CommsError);
    }
  }
  progress.complete();
  head_.data.eeprom_image = std::move(copy);
  image_unknown_ = false;
  servo_offsets_follow_image();
  return {};
}

SimulatorResult<> MemoryAccess::patch_eeprom_data(const std::vector<std::optional<std::uint16_t>>& values) {
  std::vector<std::optional<std::uint8_t>> bytes;
  for (const auto& value : values) {
    if (value) {
      bytes.emplace_back(static_cast<std::uint8_t>(*value & 0xFF));
      bytes.emplace_back(static_cast<std::uint8_t>(*value >> 8));
    } else {
      bytes.insert(bytes.end(), 2, std::nullopt);
    }
  }
  log::debug(kModule, "patch_eeprom_data: {}", optional_bytes_text(bytes));
  const std::size_t checksum_at = eeprom_checksum_position(head_.identity.unit_type);
  if (const auto known = know_image(); !known) return known;
  auto& image = head_.data.eeprom_image;
  if (image.size() <= checksum_at || bytes.size() > checksum_at) {
    log::warn(kModule, "Patch of {} bytes refused: the EEPROM image holds {} bytes, checksum at {}",
              bytes.size(), image.size(), checksum_at);
    return std::unexpected(SimulatorError::InvalidData);
  }
  // A byte is in the image only once the head acknowledged it, so the checksum below
  // (and, after a failure, the read-back) start from what the head holds.
  const auto written = [&](std::size_t at, std::uint8_t value) -> SimulatorResult<> {
    const std::uint8_t one[] = {value};
    auto acked = head_.send_expecting_ack(*SimulatorCommand::write_eeprom(static_cast<std::uint16_t>(at), one));
    if (!acked) {
      image_unknown_ = true;
      return acked;
    }
    image[at] = value;
    return {};
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!bytes[i]) continue;
    if (auto done = written(i, *bytes[i]); !done) return done;
  }
  const auto checksum = static_cast<std::uint8_t>(0xAA - byte_sum(std::span(image).first(checksum_at)));
  if (auto done = written(checksum_at, checksum); !done) return done;
  servo_offsets_follow_image();

  // The imagers keep their head's y offset (image bytes 2-3 and 6-7) as well.
  const int imagers = head_.identity.head_type < 16 ? 1 : 2;
  for (int imager = 1; imager <= imagers; ++imager) {
    const std::size_t low = imager == 1 ? 2 : 6;
    auto eeprom = imager_read_eeprom(static_cast<std::uint8_t>(imager));
    if (!eeprom) return std::unexpected(eeprom.error());
    if (bytes.size() <= low || !bytes[low]) continue;
    Bytes written = *eeprom;
    written[kImagerOffsetByte] = *bytes[low];
    written[kImagerOffsetByte + 1] = low + 1 < bytes.size() ? bytes[low + 1].value_or(0) : 0;
    written[kImagerChecksumByte] = 0;
    written[kImagerChecksumByte] = static_cast<std::uint8_t>(0xAA - byte_sum(written));
    const auto index = static_cast<std::uint8_t>(imager);
    if (!head_.send_expecting_ack(*SimulatorCommand::imager_eeprom_write(
            index, kImagerOffsetByte, std::span(written).subspan(kImagerOffsetByte, 2))) ||
        !head_.send_expecting_ack(*SimulatorCommand::imager_eeprom_write(
            index, kImagerChecksumByte, std::span(written).subspan(kImagerChecksumByte, 1)))) {
      return std::unexpected(SimulatorError::NotConnected);
    }
    const auto read_back = imager_read_eeprom(index);
    log::debug(kModule, "EEPROM verify: {} - {}", hex_bytes(written),
               read_back ? hex_bytes(*read_back) : std::string(to_string(read_back.error())));
  }
  // The imagers keep their new values before the head restarts.
  head_.settle(std::chrono::seconds(1));
  return head_.reset_device(false);
}

SimulatorResult<Bytes> MemoryAccess::imager_read_eeprom(std::uint8_t imager) {
  auto reply = head_.send_and_wait(SimulatorCommand::imager_eeprom_read(imager), {head_code::kImagerEepromReply});
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != kImagerEepromSize + 2 || (*reply)[1] != head_code::kImagerEepromReply) {
    return std::unexpected(SimulatorError::InvalidData);
  }
  return Bytes(reply->begin() + 2, reply->end());
}

SimulatorResult<> MemoryAccess::imager_write_eeprom(std::uint8_t imager, std::uint8_t offset,
                                                    std::span<const std::uint8_t> bytes) {
  auto frame = SimulatorCommand::imager_eeprom_write(imager, offset, bytes);
  if (!frame) return std::unexpected(SimulatorError::InvalidData);
  auto reply = head_.send_and_ack(std::move(*frame));
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() < 2 || (*reply)[1] != head_code::kAck) return std::unexpected(SimulatorError::InvalidData);
  return {};
}

void MemoryAccess::set_default_eeprom_data() {
  // The head's own image holds its servo offsets and usage counters: kept, so that
  // "simcalibrate" with "cal": "eeprom" can put it back.
  save_once(head_.data_folder().file(head_.saved_file_stem() + ".bke"), head_.data.eeprom_image,
            BackupKind::EepromImage, "EEPROM image");
  Bytes image(256, 0);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  image.back() = static_cast<std::uint8_t>(0xAA - sum);
  log::debug(kReadModule, "Set default_data: {}", hex_bytes(image));
  bool all_written = true;
  for (std::uint16_t at = 0; at < image.size(); at += 128) {
    const Bytes chunk(image.begin() + at, image.begin() + at + 128);
    if (auto frame = SimulatorCommand::write_eeprom(at, chunk)) {
      all_written = head_.send_expecting_ack(std::move(*frame)).has_value() && all_written;
    }
  }
  head_.data.eeprom_image = std::move(image);
  image_unknown_ = !all_written;
  servo_offsets_follow_image();
}

void MemoryAccess::follow_write(std::size_t address, std::span<const std::uint8_t> bytes) {
  auto& image = head_.data.eeprom_image;
  // An image not read yet stays empty: only a read gives all of it.
  if (address >= image.size()) return;
  const std::size_t n = std::min(bytes.size(), image.size() - address);
  std::copy_n(bytes.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(address));
  servo_offsets_follow_image();
}

void MemoryAccess::servo_offsets_follow_image() {
  // The description shows the offsets at the image's start: it shows what the head holds.
  const auto& image = head_.data.eeprom_image;
  if (image.size() >= 8) head_.data.servo_offsets = SimulatorServoOffsets::from_data(image);
}

SimulatorResult<> MemoryAccess::know_image() {
  if (!image_unknown_) return {};
  log::info(kModule, "An EEPROM write to {} failed part-way: reading the EEPROM back", head_.identity.serial);
  auto image = read_eeprom(0, static_cast<std::uint32_t>(eeprom_size()), 0);
  if (!image) return std::unexpected(image.error());
  head_.data.eeprom_image = std::move(*image);
  image_unknown_ = false;
  servo_offsets_follow_image();
  return {};
}

}  // namespace bk
