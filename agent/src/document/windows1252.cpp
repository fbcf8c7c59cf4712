/*
 * Converts between Windows-1252 and UTF-8 one character at a time, with Unicode code points as the
 * step between. Both directions share kHighControls, read by index when decoding and searched by
 * value when encoding. Bad input does not stop a conversion; it turns into a replacement
 * character.
 */
#include "document/windows1252.h"

#include <array>
#include <cstdint>

#include "common/utf8.h"

namespace bk::document {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// 0x80..0x9F differ from Latin-1; 0 marks the bytes the code page leaves undefined.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t code_point_of(unsigned char byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;
  const char32_t mapped = kHighControls[byte - 0x80];
  return mapped == 0 ? kReplacement : mapped;
}

// Three bytes are enough because the code points passed in come from code_point_of, which stays
// below 0x10000. The euro sign 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char byte_of(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  // The zero entries cannot match, since c == 0 has already returned above. U+FFFD is not in the
  // table either, so malformed input ends as '?'.
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// The next code point of well-formed UTF-8 at text[i], advancing i; malformed input
// gives U+FFFD for one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // The length is checked first because substr would silently shorten a sequence cut off at the
  // end. Only one byte is skipped, so a trailing E2 82 gives two replacements.
  if (length == 0 || i + length > text.size() || !is_valid_utf8(text.substr(i, length))) {
    ++i;
    return kReplacement;
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

}  // namespace

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char byte : bytes) append_utf8(out, code_point_of(static_cast<unsigned char>(byte)));
  return out;
}

std::string utf8_to_windows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += byte_of(next_code_point(text, i));
  return out;
}

std::string utf8_or_windows1252(std::string_view bytes) {
  // Bytes valid in both readings count as UTF-8: C3 A9 stays one "é" and is not read as two
  // characters.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return windows1252_to_utf8(bytes);
}

}  // namespace bk::document
