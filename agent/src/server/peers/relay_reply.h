// The relay's reply lines in a TCP exchange: membership, challenge, router address, end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk::peers {

struct MembershipLine { nlohmann::json membership; };  // '*' with a JSON object
struct MembershipError {};                              // '*' with text that is not JSON
struct ChallengeLine { std::string challenge; std::uint16_t port = 0; };
struct RouterLine { std::string member_id; std::optional<std::string> address; };
struct EndLine {};
struct IgnoredLine {};  // empty, unknown first character, or a value without use

using ReplyLine =
    std::variant<MembershipLine, MembershipError, ChallengeLine, RouterLine, EndLine, IgnoredLine>;

// What one line (line feed removed, valid UTF-8) asks of the exchange.
[[nodiscard]] ReplyLine parse_reply_line(std::string_view line);

// Collects bytes and hands out complete lines; lines that are not UTF-8 are dropped so
// that the ones after them are still handled.
class LineBuffer {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete, non-empty, valid line without its line feed; none when no complete
  // line is left.
  std::optional<std::string> next_line();
  std::size_t dropped() const { return dropped_; }

 private:
  std::string buffer_;
  std::size_t dropped_ = 0;
};

}  // namespace bk::peers
