/*
 * Turns the relay's byte stream into lines and each line into a typed reply. LineBuffer cuts out
 * complete lines, and parse_reply_line picks the reply type from the first character and reads the
 * rest accordingly. Malformed input becomes an IgnoredLine or a MembershipError value, not an
 * exception.
 */
#include "server/peers/relay_reply.h"

#include <charconv>

#include "common/utf8.h"

namespace bk::peers {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The returned views point into text and are valid only as long as it is.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) return out;
    const auto end = text.find_first_of(" \t\r\n", at);
    out.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return out;
    at = end;
  }
}

ReplyLine challenge(std::string_view rest) {
  const auto parts = words(rest);
  // One word gives no port to answer on: nothing to do.
  if (parts.size() < 2) return IgnoredLine{};
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), port);
  // The whole second word must be a number that fits 16 bits: "3001" passes, while "3001x" and
  // "70000" make the line ignored.
  if (error != std::errc{} || end != parts[1].data() + parts[1].size()) return IgnoredLine{};
  return ChallengeLine{std::string(parts[0]), port};
}

// Splits at the first blank: "42 gw" gives the id "42" and the address "gw", and "42" alone gives
// no address.
ReplyLine router(std::string_view rest) {
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return RouterLine{std::string(rest), std::nullopt};
  return RouterLine{std::string(rest.substr(0, blank)), std::string(trim(rest.substr(blank + 1)))};
}

}  // namespace

ReplyLine parse_reply_line(std::string_view line) {
  if (line.empty()) return IgnoredLine{};
  const std::string_view rest = line.substr(1);
  switch (line.front()) {
    case '*': {
      auto value = nlohmann::json::parse(rest, nullptr, false);
      // Text that is not JSON is an error that ends the exchange; valid JSON other than an object
      // is merely ignored.
      if (value.is_discarded()) return MembershipError{};
      if (!value.is_object()) return IgnoredLine{};
      return MembershipLine{std::move(value)};
    }
    case 'C':
      return challenge(rest);
    case '+':
      return router(rest);
    case '-':
      return EndLine{};
    default:
      return IgnoredLine{};
  }
}

std::optional<std::string> LineBuffer::next_line() {
  while (true) {
    const auto feed = buffer_.find('\n');
    if (feed == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, feed);
    // Removed before the checks, so a rejected line cannot come up again. From "a\n\nb" the first
    // call gives "a"; the next skips the empty line and leaves "b" waiting for its line feed.
    buffer_.erase(0, feed + 1);
    if (line.empty()) continue;
    if (!is_valid_utf8(line)) {
      ++dropped_;
      continue;
    }
    return line;
  }
}

}  // namespace bk::peers
