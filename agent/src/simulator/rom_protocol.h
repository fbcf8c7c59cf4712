// The v5 head's ROM serial bootloader protocol: SLIP framing (RFC 1055) and the request
// packets the programmer sends. Pure functions over bytes.
//
// Request:  [00, code, data length u16, checksum u32 (low byte only), data...]
// Response: [01, code, data length u16, value u32, data...] where data ends with the
//           ROM's four status bytes [status, error, 0, 0] (status 0: success).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/frames.h"

namespace bk::rom {

inline constexpr std::uint8_t kFlashBegin = 0x02;
inline constexpr std::uint8_t kFlashData = 0x03;
inline constexpr std::uint8_t kSync = 0x08;
inline constexpr std::uint8_t kWriteReg = 0x09;
inline constexpr std::uint8_t kReadReg = 0x0A;
inline constexpr std::uint8_t kSpiAttach = 0x0D;
inline constexpr std::uint8_t kChangeBaudRate = 0x0F;
inline constexpr std::uint8_t kFlashDeflBegin = 0x10;
inline constexpr std::uint8_t kFlashDeflData = 0x11;
inline constexpr std::uint8_t kFlashDeflEnd = 0x12;
inline constexpr std::uint8_t kFlashMd5 = 0x13;

inline constexpr std::uint8_t kFrameEnd = 0xC0;
inline constexpr std::uint8_t kEscape = 0xDB;

// 0xC0 -> DB DC, 0xDB -> DB DD.
[[nodiscard]] Bytes escape(std::span<const std::uint8_t> packet);
// The reverse; nothing when an escape byte is followed by anything but DC or DD, or ends
// the text.
[[nodiscard]] std::optional<Bytes> unescape(std::span<const std::uint8_t> escaped);

// Takes packets out of a byte stream: bytes before the first 0xC0 are dropped, the bytes
// between two 0xC0 (if any) are one packet, and the closing 0xC0 of a packet opens the
// next. An incomplete frame waits for more bytes; a frame with a bad escape is dropped.
class FrameExtractor {
 public:
  [[nodiscard]] std::vector<Bytes> feed(std::span<const std::uint8_t> bytes);

 private:
  Bytes buffer_;
};

// The framed request.
[[nodiscard]] Bytes slip_command(std::uint8_t code, std::span<const std::uint8_t> data,
                                 std::uint8_t checksum = 0);
// 0xEF XOR-ed with every byte of a data block.
[[nodiscard]] std::uint8_t block_checksum(std::span<const std::uint8_t> block);

[[nodiscard]] Bytes flash_begin(std::uint32_t size, std::uint32_t blocks, std::uint32_t block_size,
                                std::uint32_t offset, std::uint32_t flag);
[[nodiscard]] Bytes flash_write_data(std::span<const std::uint8_t> block, std::uint32_t sequence);
[[nodiscard]] Bytes sync_command();
[[nodiscard]] Bytes write_reg_command(std::uint32_t address, std::uint32_t value, std::uint32_t mask,
                                      std::uint32_t delay);
[[nodiscard]] Bytes read_reg_command(std::uint32_t address);
[[nodiscard]] Bytes enable_spi_flash_command(std::uint8_t argument);
[[nodiscard]] Bytes set_baudrate_command(std::uint32_t rate);
[[nodiscard]] Bytes flash_get_md5(std::uint32_t address, std::uint32_t size);
// Compressed transfer: size is the uncompressed size, blocks the compressed block count.
[[nodiscard]] Bytes flash_defl_begin(std::uint32_t size, std::uint32_t blocks, std::uint32_t block_size,
                                     std::uint32_t offset);
[[nodiscard]] Bytes flash_defl_data(std::span<const std::uint8_t> block, std::uint32_t sequence);
[[nodiscard]] Bytes flash_defl_end(std::uint32_t flag);

// A response that answers `code` with success status.
[[nodiscard]] bool succeeded(const Bytes& response);

// The MD5 digest as 32 lower-case hex characters, the form the ROM answers in.
[[nodiscard]] std::string md5_hex(std::span<const std::uint8_t> bytes);

// "[c0, 00, 08]" as the programmer prints bytes.
[[nodiscard]] std::string bracketed_hex(std::span<const std::uint8_t> bytes);

}  // namespace bk::rom
