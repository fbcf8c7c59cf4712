// Base64 encoding (standard alphabet, padded) for tests that send data URLs.
#pragma once

#include <string>
#include <string_view>

namespace bk::test {

// Encodes three bytes at a time as four characters by packing them into a 24-bit group and cutting
// it into 6-bit indexes. Missing bytes count as zero and their characters become '=': "M" gives
// indexes 19 and 16, so "TQ==". Empty input gives empty text.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // Without the cast, a byte from 0x80 up could be sign-extended and spoil the whole group.
    unsigned group = static_cast<unsigned char>(bytes[at]) << 16;
    if (at + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += at + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += at + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace bk::test
