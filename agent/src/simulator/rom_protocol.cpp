#include "simulator/rom_protocol.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace bk::rom {

namespace {

constexpr std::uint8_t kEscapedEnd = 0xDC;
constexpr std::uint8_t kEscapedEscape = 0xDD;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kRomStatusBytes = 4;

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes bytes;
  for (const auto value : values) put_u32(bytes, value);
  return bytes;
}

// Puts four words before the block: its size, its sequence number and two zeros. The checksum
// covers the block alone, not these 16 bytes.
Bytes data_block(std::uint8_t code, std::span<const std::uint8_t> block, std::uint32_t sequence) {
  Bytes data = words({static_cast<std::uint32_t>(block.size()), sequence, 0, 0});
  data.insert(data.end(), block.begin(), block.end());
  return slip_command(code, data, block_checksum(block));
}

}  // namespace

Bytes escape(std::span<const std::uint8_t> packet) {
  Bytes escaped;
  escaped.reserve(packet.size() + 8);
  for (const auto byte : packet) {
    if (byte == kFrameEnd) {
      escaped.push_back(kEscape);
      escaped.push_back(kEscapedEnd);
    } else if (byte == kEscape) {
      escaped.push_back(kEscape);
      escaped.push_back(kEscapedEscape);
    } else {
      escaped.push_back(byte);
    }
  }
  return escaped;
}

std::optional<Bytes> unescape(std::span<const std::uint8_t> escaped) {
  Bytes packet;
  packet.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != kEscape) {
      packet.push_back(escaped[i]);
      continue;
    }
    // An escape byte at the very end has no partner, and reading on would run past the input.
    if (i + 1 == escaped.size()) return std::nullopt;
    const std::uint8_t next = escaped[++i];
    if (next == kEscapedEnd) packet.push_back(kFrameEnd);
    else if (next == kEscapedEscape) packet.push_back(kEscape);
    else return std::nullopt;
  }
  return packet;
}

// Keeps the buffer either empty or starting with 0xC0 between calls. Feeding C0 01 02 C0 03
// returns the packet 01 02 and leaves C0 03 waiting for its end.
std::vector<Bytes> FrameExtractor::feed(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<Bytes> packets;
  const auto start = std::find(buffer_.begin(), buffer_.end(), kFrameEnd);
  buffer_.erase(buffer_.begin(), start);
  for (;;) {
    if (buffer_.empty()) break;
    const auto end = std::find(buffer_.begin() + 1, buffer_.end(), kFrameEnd);
    if (end == buffer_.end()) break;
    // A distance of 1 means two adjacent frame marks with nothing between them, as when one frame
    // closes and the next opens with its own mark.
    if (end - buffer_.begin() > 1) {
      if (auto packet = unescape(std::span(&*(buffer_.begin() + 1), static_cast<std::size_t>(end - buffer_.begin() - 1)))) {
        packets.push_back(std::move(*packet));
      }
    }
    buffer_.erase(buffer_.begin(), end);  // the closing 0xC0 opens the next frame
  }
  return packets;
}

// The length field counts the data before escaping and has 16 bits, so data must not exceed 65535
// bytes; 36 bytes give 24 00. The header is escaped with the data, so a length or checksum byte of
// 0xC0 cannot end the frame early.
Bytes slip_command(std::uint8_t code, std::span<const std::uint8_t> data, std::uint8_t checksum) {
  Bytes packet{0x00, code, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8),
               checksum, 0, 0, 0};
  packet.insert(packet.end(), data.begin(), data.end());
  Bytes framed{kFrameEnd};
  const Bytes escaped = escape(packet);
  framed.insert(framed.end(), escaped.begin(), escaped.end());
  framed.push_back(kFrameEnd);
  return framed;
}

// For the block 01 02 this gives EF, then EE, then EC; an empty block gives EF.
std::uint8_t block_checksum(std::span<const std::uint8_t> block) {
  std::uint8_t checksum = 0xEF;
  for (const auto byte : block) checksum ^= byte;
  return checksum;
}

Bytes flash_begin(std::uint32_t size, std::uint32_t blocks, std::uint32_t block_size, std::uint32_t offset,
                  std::uint32_t flag) {
  return slip_command(kFlashBegin, words({size, blocks, block_size, offset, flag}));
}

Bytes flash_write_data(std::span<const std::uint8_t> block, std::uint32_t sequence) {
  return data_block(kFlashData, block, sequence);
}

Bytes sync_command() {
  Bytes data{0x07, 0x07, 0x12, 0x20};
  data.insert(data.end(), 32, 0x55);
  return slip_command(kSync, data);
}

Bytes write_reg_command(std::uint32_t address, std::uint32_t value, std::uint32_t mask, std::uint32_t delay) {
  return slip_command(kWriteReg, words({address, value, mask, delay}));
}

Bytes read_reg_command(std::uint32_t address) { return slip_command(kReadReg, words({address})); }

Bytes enable_spi_flash_command(std::uint8_t argument) {
  return slip_command(kSpiAttach, words({argument, 0}));
}

Bytes set_baudrate_command(std::uint32_t rate) { return slip_command(kChangeBaudRate, words({rate, 0})); }

Bytes flash_get_md5(std::uint32_t address, std::uint32_t size) {
  return slip_command(kFlashMd5, words({address, size, 0, 0}));
}

Bytes flash_defl_begin(std::uint32_t size, std::uint32_t blocks, std::uint32_t block_size, std::uint32_t offset) {
  return slip_command(kFlashDeflBegin, words({size, blocks, block_size, offset, 0}));
}

Bytes flash_defl_data(std::span<const std::uint8_t> block, std::uint32_t sequence) {
  return data_block(kFlashDeflData, block, sequence);
}

Bytes flash_defl_end(std::uint32_t flag) { return slip_command(kFlashDeflEnd, words({flag})); }

bool succeeded(const Bytes& response) {
  if (response.size() < kHeaderSize + 2) return false;
  const std::size_t length = response[2] | response[3] << 8;
  if (length < 2 || kHeaderSize + length > response.size()) return false;
  // The ESP32 ROMs end with four status bytes, the last two reserved; a loader that
  // answers with only two (esptool's stub) has nothing but the status in a short answer.
  const std::size_t status_bytes = length >= kRomStatusBytes ? kRomStatusBytes : 2;
  return response[kHeaderSize + length - status_bytes] == 0;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest buffer fits the largest digest OpenSSL has; MD5 fills 16 bytes of it, which become
  // 32 characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

std::string bracketed_hex(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) text += fmt::format("{}{:02x}", i ? ", " : "", bytes[i]);
  return text + "]";
}

}  // namespace bk::rom
