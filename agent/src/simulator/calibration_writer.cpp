#include "simulator/calibration_writer.h"

#include <cstring>

#include <fmt/format.h>

#include "common/head_replies.h"
#include "platform/log.h"
#include "simulator/calibration.h"
#include "simulator/configuration.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::calibration";
// The imager flash writes are logged with the other page programming.
constexpr std::string_view kProgrammingModule = "simulator::programming";
constexpr std::size_t kMaxMainLength = 1024;
constexpr std::size_t kImagerChunk = 16;
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kHeaderSize = 6;  // the signature and the length field

bool has_signature(const Bytes& file, const char (&signature)[4]) {
  return file.size() >= kSignatureSize && std::memcmp(file.data(), signature, kSignatureSize) == 0;
}

std::uint16_t u16_at(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

SimulatorResult<> CalibrationWriter::write_calibration(const Bytes& file, std::optional<std::uint8_t> imager,
                                                       const ProgressReporter& progress) {
  if (has_signature(file, "BKI") && file.size() >= kHeaderSize) {
    if (!imager) return std::unexpected(SimulatorError::NotImplemented);
    return write_imager_calibration(file, *imager, progress);
  }
  if (has_signature(file, "BKC") && file.size() >= kHeaderSize) return write_main_calibration(file, progress);
  log::warn(kModule, "write_calibration unknown signature");
  return std::unexpected(SimulatorError(SimulatorError::InvalidData,
                                        "the file is no calibration (it starts with neither BKC nor BKI)"));
}

SimulatorResult<> CalibrationWriter::write_main_calibration(const Bytes& file, const ProgressReporter& progress) {
  // The length counts the file from its signature on; written as it stands, a length
  // of 0 would erase the head's calibration and one past the file would write zeros.
  const std::size_t length = u16_at(file, 4);
  if (length < kHeaderSize || length > kMaxMainLength || length > file.size()) {
    log::warn(kModule, "Main calibration length {} refused (file of {} bytes, at most {})", length,
              file.size(), kMaxMainLength);
    return std::unexpected(SimulatorError(
        SimulatorError::InvalidData,
        fmt::format("the calibration's length field says {} bytes: it must be {} to {} and fit the file of {} bytes",
                    length, kHeaderSize, kMaxMainLength, file.size())));
  }
  log::info(kModule, "write_calibration: MAIN, length: {}", length);
  const auto& layout = head_.flash_reader().layout();
  if (layout.page_size == 0) {
    log::warn(kModule, "The head's flash file layout is not known");
    return std::unexpected(SimulatorError::NotImplemented);
  }
  const Bytes content(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
  const auto checksum = static_cast<std::uint8_t>(0xAA - byte_sum(content));
  log::info(kModule, "FLASH FILE CHECKSUM = {}", checksum);

  const std::size_t page_size = layout.page_size;
  const std::size_t pages = (length + page_size - 1) / page_size;
  const auto page_data = [&](std::size_t page) {
    Bytes piece(page_size, 0);
    const std::size_t from = page * page_size;
    std::copy(content.begin() + static_cast<std::ptrdiff_t>(from),
              content.begin() + static_cast<std::ptrdiff_t>(std::min(from + page_size, content.size())),
              piece.begin());
    return piece;
  };
  const auto page_address = [&](std::size_t page) {
    return static_cast<std::uint16_t>(layout.data_address + page * page_size);
  };
  for (std::size_t page = 0; page < pages; ++page) {
    progress.position(page + 1, pages, "program");
    const Bytes piece = page_data(page);
    log::debug(kModule, "Write {} bytes of flash data to 0x{:x}", piece.size(), page_address(page));
    if (!head_.memory().flash_write(page_address(page), piece)) {
      log::warn(kModule, "Error writing flash page {}", page);
      progress.complete(static_cast<std::uint32_t>(page + 1));
      return std::unexpected(SimulatorError::CommsError);
    }
  }
  const Bytes index{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(checksum - static_cast<std::uint8_t>(length) -
                                              static_cast<std::uint8_t>(length >> 8))};
  if (!head_.memory().flash_write(layout.index_address, index)) {
    log::warn(kModule, "Error writing flash file index");
    progress.failed(static_cast<std::uint32_t>(SimulatorError::CommsError));
    return std::unexpected(SimulatorError::CommsError);
  }
  const auto index_page = head_.memory().flash_read(layout.index_address);
  if (!index_page || index_page->size() < 2 + index.size() || (*index_page)[1] != head_code::kFlashPageReply) {
    log::warn(kModule, "Error reading flash file index");
    progress.failed(static_cast<std::uint32_t>(SimulatorError::CommsError));
    return std::unexpected(SimulatorError::CommsError);
  }
  log::debug(kModule, "Index addr={}, expected={}", layout.index_address, hex_bytes(index));
  if (!std::equal(index.begin(), index.end(), index_page->begin() + 2)) {
    log::warn(kModule, "Flash file index mismatch");
    progress.failed(static_cast<std::uint32_t>(SimulatorError::VerifyError));
    return std::unexpected(SimulatorError::VerifyError);
  }
  std::uint8_t verify_sum = byte_sum(index);
  for (std::size_t page = 0; page < pages; ++page) {
    progress.position(page, pages, "verify");
    const Bytes expected = page_data(page);
    log::debug(kModule, "Read {} bytes of flash data from 0x{:x}", expected.size(), page_address(page));
    const auto read = head_.memory().flash_read(page_address(page));
    const bool same = read && read->size() >= 2 + expected.size() && (*read)[1] == head_code::kFlashPageReply &&
                      std::equal(expected.begin(), expected.end(), read->begin() + 2);
    if (!same) {
      log::warn(kModule, "Flash data mismatch at page {}: {} vs {}", page,
                read ? hex_bytes(*read) : std::string(to_string(read.error())), hex_bytes(expected));
      progress.verify_mismatch();
      progress.complete(static_cast<std::uint32_t>(page + 1));
      return std::unexpected(SimulatorError::VerifyError);
    }
    log::debug(kModule, "Flash data matches at page {}", page);
    const std::size_t used = std::min(page_size, length - page * page_size);
    verify_sum = static_cast<std::uint8_t>(verify_sum + byte_sum(std::span(expected).first(used)));
  }
  log::info(kModule, "VERIFY CHECKSUM = {}", verify_sum);
  progress.complete(0);
  return {};
}

SimulatorResult<> CalibrationWriter::write_imager_calibration(const Bytes& file, std::uint8_t imager,
                                                              const ProgressReporter& progress) {
  log::info(kModule, "write_calibration: IMAGER#{}, length: {}", imager, u16_at(file, 4));
  const Bytes& record = head_.data.imager_info[imager == 2 ? 1 : 0];
  if (imager < 1 || imager > 2 || record.size() < 5) {
    log::warn(kModule, "Imager {} has not told where its calibration file lives", imager);
    return std::unexpected(SimulatorError::NotFound);
  }
  // A record the head would take as invalid erases the imager's calibration.
  if (!SimulatorImagerCalibration::from_data(file).is_valid()) {
    log::warn(kModule, "Imager calibration length {} refused", u16_at(file, 4));
    return std::unexpected(SimulatorError(
        SimulatorError::InvalidData,
        fmt::format("the imager calibration's length field says {} bytes: it must be 1 to 1023", u16_at(file, 4))));
  }
  const std::uint16_t start = u16_at(record, 3);
  auto& imagers = head_.imagers();
  if (const auto started = imagers.program_imager_start(imager, true); !started) {
    log::warn(kModule, "Error starting imager programming");
    return started;
  }
  // The header and the file, in whole 16-byte chunks.
  const std::size_t total = kImagerChunk + (file.size() + kImagerChunk - 1) / kImagerChunk * kImagerChunk;
  Bytes image;
  for (std::size_t offset = 0; offset < total; offset += kImagerChunk) {
    progress.position(offset, total, "read");
    auto chunk = imagers.program_imager_read(static_cast<std::uint16_t>(start + offset));
    if (!chunk || chunk->size() != kImagerChunk + 2 || (*chunk)[1] != head_code::kImagerFlashReply) {
      log::warn(kModule, "Error reading imager flash at 0x{:x}", start + offset);
      (void)imagers.program_imager_end();
      progress.failed(static_cast<std::uint32_t>(SimulatorError::CommsError));
      return std::unexpected(SimulatorError::CommsError);
    }
    image.insert(image.end(), chunk->begin() + 2, chunk->end());
  }
  // The header keeps the imager's own bytes; only the file's length changes.
  image[0] = static_cast<std::uint8_t>(file.size());
  image[1] = static_cast<std::uint8_t>(file.size() >> 8);
  std::copy(file.begin(), file.end(), image.begin() + kImagerChunk);
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(kImagerChunk + file.size()), image.end(), 0xFF);

  std::expected<void, PageFailure> result = write_imager_flash_pages(start, image, progress);
  if (result) result = verify_imager_flash_pages(start, image, progress);
  if (const auto ended = imagers.program_imager_end(); !ended) {
    log::warn(kModule, "Error ending imager programming: {}", to_string(ended.error()));
  }
  progress.complete(result ? 0 : result.error().page);
  if (!result) return std::unexpected(result.error().error);
  return {};
}

std::expected<void, PageFailure> CalibrationWriter::write_imager_flash_pages(std::uint16_t start, const Bytes& data,
                                                                             const ProgressReporter& progress) {
  for (std::size_t offset = 0; offset < data.size(); offset += kImagerChunk) {
    progress.position(offset, data.size(), "program");
    Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(offset),
                data.begin() + static_cast<std::ptrdiff_t>(std::min(offset + kImagerChunk, data.size())));
    chunk.resize(kImagerChunk, 0xFF);  // an unwritten flash byte reads as erased
    const auto written = head_.imagers().program_imager_write(static_cast<std::uint16_t>(start + offset), chunk);
    if (!written) {
      log::warn(kProgrammingModule, "Error writing imager data: {}", to_string(written.error()));
      // Numbered from 1, as a verify failure's: 0 would tell the client all went well.
      return std::unexpected(PageFailure{written.error(), static_cast<std::uint32_t>(offset / kImagerChunk + 1)});
    }
  }
  return {};
}

std::expected<void, PageFailure> CalibrationWriter::verify_imager_flash_pages(std::uint16_t start,
                                                                              const Bytes& data,
                                                                              const ProgressReporter& progress) {
  for (std::size_t offset = 0; offset < data.size(); offset += kImagerChunk) {
    progress.position(offset, data.size(), "verify");
    auto reply = head_.send_and_wait(SimulatorCommand::program_imager_read(static_cast<std::uint16_t>(start + offset)),
                                     {head_code::kImagerFlashReply});
    const auto page = static_cast<std::uint32_t>(offset / kImagerChunk + 1);
    if (!reply || (*reply)[1] != head_code::kImagerFlashReply) {
      return std::unexpected(PageFailure{SimulatorError::CommsError, page});
    }
    const std::size_t n = std::min(kImagerChunk, data.size() - offset);
    const Bytes read_back(reply->begin() + 2, reply->end());
    log::debug(kProgrammingModule, "Imager flash data {}", hex_bytes(read_back));
    if (read_back.size() < n || !std::equal(read_back.begin(), read_back.begin() + static_cast<std::ptrdiff_t>(n),
                                            data.begin() + static_cast<std::ptrdiff_t>(offset))) {
      progress.verify_mismatch();
      return std::unexpected(PageFailure{SimulatorError::VerifyError, page});
    }
  }
  return {};
}

}  // namespace bk
