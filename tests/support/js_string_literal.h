// Reads back the single-quoted string argument of "name('…')" the way a JavaScript
// engine reads the literal: escapes, line continuations, and an unescaped quote or line
// break as a syntax error. Enough of the language for texts the shell evaluates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bk::test {

inline std::optional<std::string> js_string_argument(std::string_view script,
                                                     std::string_view function) {
  const std::string head = std::string(function) + "('";
  if (!script.starts_with(head) || !script.ends_with("')")) return std::nullopt;
  const std::string_view body = script.substr(head.size(), script.size() - head.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\'' || c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '\n': break;  // line continuation: nothing
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'u': {
        if (i + 4 >= body.size()) return std::nullopt;
        unsigned code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const char h = body[i + k];
          code *= 16;
          if (h >= '0' && h <= '9') code += h - '0';
          else if (h >= 'a' && h <= 'f') code += h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') code += h - 'A' + 10;
          else return std::nullopt;
        }
        if (code > 0x7f) return std::nullopt;  // not produced by the shell
        value += static_cast<char>(code);
        i += 4;
        break;
      }
      default: value += body[i];  // \\, \', \" and other identity escapes
    }
  }
  return value;
}

}  // namespace bk::test
