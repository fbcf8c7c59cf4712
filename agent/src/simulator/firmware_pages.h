// Intel HEX text cut into the page frames a head's bootloader, flash data area or imager
// takes, and what a bootloader tells about its pages. Pure functions: nothing here talks
// to a head.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/frames.h"

namespace bk {

// The records of a HEX text, one line each ("\r\n" or "\n"), when every line that
// starts with ':' is a well-formed data (00) or end-of-file (01) record with a correct
// checksum; otherwise the first fault ("line 3: checksum 0x12, expected 0x34"). A
// damaged file or an address record must never be burnt as data. Lines that do not
// start with ':' are carried along; the page builder skips them.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> checked_hex_lines(
    std::string_view text);

// Whether some record carries data (type 00 with a length): a text of only end records
// would put a head into its bootloader for nothing.
[[nodiscard]] bool holds_data_records(const std::vector<std::string>& lines);

// The first data record that does not lie wholly below end, as a sentence for the user
// ("the record at 0xF000 (16 bytes) reaches past 0xF000"), or nothing. The page builder
// would drop such bytes without a word.
[[nodiscard]] std::optional<std::string> record_past(const std::vector<std::string>& lines,
                                                     std::uint32_t end);

// Page frames [page_size + 4, code, address lo, hi, page_size data bytes] for the pages
// at 0, page_size, ... below end that at least one record touches; bytes no record
// covers are 0. Prints each record as it lands in a page, for the person watching the
// burn.
[[nodiscard]] std::vector<Bytes> build_page_vector(const std::vector<std::string>& lines,
                                                   std::uint8_t code, std::uint32_t end,
                                                   std::uint32_t page_size);

// The 16-bit address of a page frame.
[[nodiscard]] std::uint16_t page_address(const Bytes& page);

// What the bootloader's information reply (0xF0) says about the pages to burn.
struct BootloaderInfo {
  std::uint32_t page_size = 128;
  std::uint32_t start_address = 0;  // verification starts here
  std::uint32_t end_address = 0;    // pages lie below this

  bool operator==(const BootloaderInfo&) const = default;
};
[[nodiscard]] BootloaderInfo decode_bootloader_info(const SimulatorData& reply);
// Whether pages of that size can be sent at all: a page frame is the page and four bytes,
// and its length is one byte.
[[nodiscard]] constexpr bool page_fits_frame(std::uint32_t page_size) {
  return page_size > 0 && page_size + 4 <= 0xFF;
}

// The byte of the main EEPROM image that makes its sum 0xAA: 255 for the 256-byte image
// of unit types 5 and 6, else 511.
[[nodiscard]] std::size_t eeprom_checksum_position(std::uint8_t unit_type);

}  // namespace bk
