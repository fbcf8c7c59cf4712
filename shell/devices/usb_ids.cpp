/*
 * Turns vendor and product ids into one comparable text and tells whether that text names a head.
 * Both id texts go through parse_usb_id to numbers, then vid_pid_text writes them back, so case,
 * padding and outer white space no longer matter when is_head_vid_pid compares exactly.
 */
#include "usb_ids.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace bk::shell {

namespace {

// The FTDI-attached head, and the two USB serial bridges heads are built with (the
// agent's head search probes the same three).
constexpr std::array<std::string_view, 3> kHeadIds = {"0403:d8b2", "10c4:ea60", "1a86:7523"};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string vid_pid_text(std::uint16_t vendor, std::uint16_t product) {
  // 0x403 and 0xd8b2 give "0403:d8b2", the spelling kHeadIds uses.
  return fmt::format("{:04x}:{:04x}", vendor, product);
}

std::optional<std::uint16_t> parse_usb_id(std::string_view text) {
  const std::string_view digits = trimmed(text);
  // Four digits at most keep the value within 16 bits; "00403" is refused although its value would
  // fit.
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // from_chars stops at the first character it cannot use, so "0x40" reads as 0 with the end at
  // the x and is refused here.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> vid_pid_from(std::optional<std::string_view> vendor,
                                        std::optional<std::string_view> product) {
  if (!vendor || !product) return std::nullopt;
  const auto vendor_id = parse_usb_id(*vendor);
  const auto product_id = parse_usb_id(*product);
  if (!vendor_id || !product_id) return std::nullopt;
  return vid_pid_text(*vendor_id, *product_id);
}

bool is_head_vid_pid(std::string_view vid_pid) {
  for (const std::string_view head : kHeadIds) {
    if (vid_pid == head) return true;
  }
  return false;
}

}  // namespace bk::shell
