/*
 * Reads hexadecimal text strictly, with eval_hex cutting a payload into groups for parse_hex.
 */
#include "gun_hex.h"

#include <charconv>

namespace bk::shell {

std::optional<std::int64_t> parse_hex(std::string_view text) {
  // Fifteen digits are 60 bits, so the value fits the signed result.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars accepts a minus sign and stops at the first foreign character, hence the checks on
  // sign and end.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::array<std::uint16_t, 3> eval_hex(std::string_view payload) {
  std::array<std::uint16_t, 3> triple{};
  for (std::size_t i = 0; i < triple.size(); ++i) {
    const std::size_t start = i * 4;
    if (start + 4 > payload.size()) break;
    const auto value = parse_hex(payload.substr(start, 4));
    triple[i] = value ? static_cast<std::uint16_t>(*value) : 0;
  }
  return triple;
}

}  // namespace bk::shell
