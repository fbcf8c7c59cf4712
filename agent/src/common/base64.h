// Base64 (RFC 4648, standard alphabet): decoding for data URLs sent by the user interface,
// encoding for the images the agent hands back as data URLs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bk {

// Decodes canonical padded Base64. Anything else (a length that is not a multiple of
// four, characters outside the alphabet, misplaced or missing padding, non-zero bits
// left over before the padding, whitespace) is an error, with the text saying why.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// Padded Base64 of the bytes.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// A data URL ("data:" ... "," then Base64) and why it could not be decoded.
struct DataUrlError {
  enum class Kind : std::uint8_t { MissingPrefix, MissingComma, BadBase64 } kind;
  std::string detail;  // the Base64 error for BadBase64
};
// The bytes of the Base64 text after the first comma of a text starting "data:".
std::expected<std::vector<std::uint8_t>, DataUrlError> decode_data_url(std::string_view text);

}  // namespace bk
