// Intel HEX text for tests: well-formed records built from bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bk::test {

// One record line (no line break) with its checksum.
inline std::string hex_record(std::uint16_t address, const std::vector<std::uint8_t>& data,
                              std::uint8_t type = 0) {
  std::string line = fmt::format(":{:02X}{:04X}{:02X}", data.size(), address, type);
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  for (const auto byte : data) {
    line += fmt::format("{:02X}", byte);
    sum += byte;
  }
  return line + fmt::format("{:02X}", (0x100 - (sum & 0xFF)) & 0xFF);
}

inline const std::string kHexEnd = ":00000001FF";

// Records of `data` from `address` in lines of 16 bytes, then the end record.
inline std::string hex_image(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  std::string text;
  for (std::size_t at = 0; at < data.size(); at += 16) {
    const std::vector<std::uint8_t> line(data.begin() + static_cast<std::ptrdiff_t>(at),
                                         data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16, data.size())));
    text += hex_record(static_cast<std::uint16_t>(address + at), line) + "\n";
  }
  return text + kHexEnd + "\n";
}

}  // namespace bk::test
