#include "simulator/firmware_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <fmt/format.h>

namespace bk {

namespace {

// The hex number in text[at, at + digits); 0 when it does not parse, as the page
// builder has always taken a damaged field.
std::uint32_t hex_field(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return 0;
  std::uint32_t value = 0;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + digits, value, 16);
  // from_chars stops at the first character that is no hex digit, so "1G" would pass as 1 without
  // the test on end.
  return error == std::errc() && end == first + digits ? value : 0;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why one record is refused, or nothing for a good data or end-of-file record.
std::optional<std::string> record_fault(std::string_view line) {
  const std::string_view digits = line.substr(1);
  if (digits.size() < 10 || digits.size() % 2 != 0) return "not a whole record";
  // Runs before any field is read, since hex_field would turn a bad digit into a plausible 0.
  for (const char c : digits) {
    if (!is_hex_digit(c)) return "not hexadecimal";
  }
  const std::uint32_t count = hex_field(line, 1, 2);
  // Ten digits hold count, address, type and checksum, and each data byte adds two: a count of
  // 0x10 needs 42 digits.
  if (digits.size() != 10 + 2 * count) return fmt::format("{} data bytes announced, {} present", count, (digits.size() - 10) / 2);
  const std::uint32_t type = hex_field(line, 7, 2);
  if (type > 1) return fmt::format("record type {:02X} is not taken (data and end-of-file only)", type);
  std::uint32_t sum = 0;
  for (std::size_t at = 1; at + 2 < line.size(); at += 2) sum += hex_field(line, at, 2);
  // The sum leaves out the checksum byte itself. For ":00000001FF" it is 1, so FF is expected; a
  // sum whose low byte is 0 gives 0x100, which the cast turns into 00.
  const auto expected = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  const auto found = static_cast<std::uint8_t>(hex_field(line, line.size() - 2, 2));
  if (found != expected) return fmt::format("checksum {:02X}, expected {:02X}", found, expected);
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> checked_hex_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Counts lines of every kind, so the number in a fault matches the line in the text.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(':')) {
      if (const auto fault = record_fault(line)) {
        return std::unexpected(fmt::format("line {}: {}", number, *fault));
      }
    }
    lines.emplace_back(line);
  }
  return lines;
}

bool holds_data_records(const std::vector<std::string>& lines) {
  return std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with(':') && hex_field(line, 7, 2) == 0 && hex_field(line, 1, 2) != 0;
  });
}

std::optional<std::string> record_past(const std::vector<std::string>& lines, std::uint32_t end) {
  for (const auto& line : lines) {
    if (!line.starts_with(':') || hex_field(line, 7, 2) != 0) continue;
    const std::uint32_t count = hex_field(line, 1, 2);
    const std::uint32_t address = hex_field(line, 3, 4);
    if (count != 0 && address + count > end) {
      return fmt::format("the record at 0x{:04X} ({} bytes) reaches past 0x{:04X}", address, count, end);
    }
  }
  return std::nullopt;
}

std::vector<Bytes> build_page_vector(const std::vector<std::string>& lines, std::uint8_t code,
                                     std::uint32_t end, std::uint32_t page_size) {
  std::vector<Bytes> pages;
  // A page size of 0 would keep the loop below from ever advancing.
  if (page_size == 0) return pages;
  for (std::uint32_t page = 0; page < end; page += page_size) {
    Bytes frame(page_size + 4, 0);
    frame[0] = frame_length_byte(frame.size());
    frame[1] = code;
    frame[2] = static_cast<std::uint8_t>(page);
    frame[3] = static_cast<std::uint8_t>(page >> 8);
    bool touched = false;
    for (const auto& line : lines) {
      if (!line.starts_with(':')) continue;
      const std::uint32_t count = hex_field(line, 1, 2);
      const std::uint32_t address = hex_field(line, 3, 4);
      // Keeps records that overlap the page, even in part. With 128-byte pages, 16 bytes at 0x78
      // put 8 bytes at the end of page 0 and 8 at the start of page 0x80; the test inside the loop
      // does the split.
      if (!(page < address + count && address < page + page_size)) continue;
      std::printf("addr=%x num_bytes=%u hexline=%s\n", address, count, line.c_str());
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = address + i;
        if (at < page || at >= page + page_size) continue;
        frame[4 + at - page] = static_cast<std::uint8_t>(hex_field(line, 9 + 2 * i, 2));
        // Set per stored byte, so a record with no data never brings a page into being.
        touched = true;
      }
    }
    if (touched) pages.push_back(std::move(frame));
  }
  std::fflush(stdout);
  return pages;
}

std::uint16_t page_address(const Bytes& page) {
  return page.size() >= 4 ? static_cast<std::uint16_t>(page[2] | page[3] << 8) : 0;
}

BootloaderInfo decode_bootloader_info(const SimulatorData& r) {
  BootloaderInfo info;
  // Any other reply leaves the defaults, whose end address of 0 makes build_page_vector return no
  // pages.
  if (r.size() >= 5 && (r[0] == 8 || r[0] == 5) && r[1] == head_code::kBootloaderStatusReply) {
    info.page_size = r[3];
    info.end_address = std::uint32_t{r[4]} * 256;
    // The 8-byte reply with a zero in r[4] gives both bounds in units of 256 bytes: 0x20 and 0x80
    // mean 0x2000 up to 0x8000.
    if (r[0] == 8 && r[4] == 0 && r.size() >= 7) {
      info.start_address = std::uint32_t{r[5]} * 256;
      info.end_address = std::uint32_t{r[6]} * 256;
    }
  }
  return info;
}

std::size_t eeprom_checksum_position(std::uint8_t unit_type) {
  return unit_type == 5 || unit_type == 6 ? 255 : 511;
}

}  // namespace bk
