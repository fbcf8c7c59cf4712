/*
 * Converts between bytes and Base64 text, and unpacks the Base64 payload of a data URL. Decoding
 * looks each character up in a table built at compile time from the same alphabet the encoder
 * uses, and refuses any text the encoder could not have produced. decode_data_url strips the
 * prefix and passes the rest to base64_decode, wrapping its error.
 */
#include "common/base64.h"

#include <array>

namespace bk {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  // Characters outside the alphabet keep this mark, '=' included, so padding anywhere but at the
  // end is refused as an invalid character.
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected("Base64 length is not a multiple of 4");
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::size_t symbols = text.size() - padding;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int pending = 0;  // bits held in "bits", 0..18
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t value = kTable[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      return std::unexpected("invalid Base64 character at offset " + std::to_string(i));
    }
    // "TWE=" gives 19, 22 and 4. After two symbols 12 bits are held: the top 8 make 77 ('M') and 4
    // stay. The third makes 97 ('a') and leaves two zero bits. "TWF=" would leave 1 and be
    // refused.
    bits = (bits << 6) | value;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> pending));
      bits &= (1u << pending) - 1;
    }
  }
  // Only canonical encodings: what is left before the padding must be all zero bits.
  if (bits != 0) return std::unexpected("non-zero bits before the Base64 padding");
  return bytes;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(bits >> shift) & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  // One or two bytes remain and are padded with zero bits: the single byte 'M' (77) gives 19 and
  // 16, so "TQ==".
  if (left > 0) {
    std::uint32_t bits = bytes[i] << 16;
    if (left == 2) bits |= bytes[i + 1] << 8;
    text += kAlphabet[(bits >> 18) & 0x3F];
    text += kAlphabet[(bits >> 12) & 0x3F];
    text += left == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, DataUrlError> decode_data_url(std::string_view text) {
  if (!text.starts_with("data:")) return std::unexpected(DataUrlError{DataUrlError::Kind::MissingPrefix, {}});
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected(DataUrlError{DataUrlError::Kind::MissingComma, {}});
  }
  // Whatever stands between "data:" and the first comma is ignored; the rest is decoded as Base64.
  auto bytes = base64_decode(text.substr(comma + 1));
  if (!bytes) return std::unexpected(DataUrlError{DataUrlError::Kind::BadBase64, bytes.error()});
  return std::move(*bytes);
}

}  // namespace bk
