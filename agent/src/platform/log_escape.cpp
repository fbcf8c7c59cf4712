#include "platform/log_escape.h"

#include <iterator>

namespace bk::log {
namespace {

// Length of the well-formed UTF-8 character starting text[at], 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_c1_control(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void append_hex(fmt::memory_buffer& line, unsigned char byte) {
  fmt::format_to(std::back_inserter(line), "\\x{:02X}", byte);
}

}  // namespace

bool is_plain_log_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (is_control(byte)) return false;
      ++at;
      continue;
    }
    const std::size_t length = utf8_length(text, at);
    if (length == 0 || (length == 2 && is_c1_control(text, at))) return false;
    at += length;
  }
  return true;
}

void append_escaped(fmt::memory_buffer& line, std::string_view text) {
  std::size_t plain_from = 0;
  const auto flush_plain = [&](std::size_t until) {
    line.append(text.substr(plain_from, until - plain_from));
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 && !is_control(byte)) {
      ++at;
      continue;
    }
    const std::size_t length = byte < 0x80 ? 1 : utf8_length(text, at);
    if (length > 1 && !(length == 2 && is_c1_control(text, at))) {
      at += length;
      continue;
    }
    flush_plain(at);
    if (length == 2) {  // a C1 control: both bytes, so the character stays recognisable
      append_hex(line, byte);
      append_hex(line, static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      switch (byte) {
        case '\n': line.append(std::string_view("\\n")); break;
        case '\r': line.append(std::string_view("\\r")); break;
        case '\t': line.append(std::string_view("\\t")); break;
        default: append_hex(line, byte);
      }
      ++at;
    }
    plain_from = at;
  }
  flush_plain(text.size());
}

std::string escaped(std::string_view text) {
  fmt::memory_buffer line;
  append_escaped(line, text);
  return fmt::to_string(line);
}

}  // namespace bk::log
