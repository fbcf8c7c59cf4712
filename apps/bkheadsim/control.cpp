#include "control.h"

#include <cctype>

namespace bk::headsim {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off the first word of text.
std::string_view next_word(std::string_view& text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text = trim(text.substr(end));
  return word;
}

}  // namespace

std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes bytes;
  for (std::string_view word; !(word = next_word(text)).empty();) {
    if (word.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < word.size(); i += 2) {
      const int high = hex_digit(word[i]);
      const int low = hex_digit(word[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::expected<ControlCommand, std::string> parse_control_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view verb = next_word(rest);
  if (verb == "send") {
    auto bytes = parse_hex(rest);
    if (!bytes) return std::unexpected("send wants hex bytes");
    return SendCommand{std::move(*bytes)};
  }
  if (verb == "error" && rest.empty()) return SendCommand{Bytes{2, 0xFF}};
  if (verb == "reply") {
    std::string_view code_text = next_word(rest);
    if (code_text.starts_with("0x") || code_text.starts_with("0X")) code_text.remove_prefix(2);
    const auto code = parse_hex(code_text.size() == 1 ? "0" + std::string(code_text) : code_text);
    if (!code || code->size() != 1) return std::unexpected("reply wants a command code of one hex byte");
    if (rest == "default") return DefaultReplyCommand{code->front()};
    if (rest == "none") return ReplyCommand{code->front(), std::nullopt};
    auto bytes = parse_hex(rest);
    if (!bytes) return std::unexpected("reply wants hex bytes, none or default after the code");
    return ReplyCommand{code->front(), std::move(*bytes)};
  }
  if (verb == "vanish" && rest.empty()) return VanishCommand{};
  if (verb == "quit" && rest.empty()) return QuitCommand{};
  return std::unexpected("unknown command: " + std::string(trim(line)));
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t end = text_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = text_.substr(0, end);
  text_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace bk::headsim
