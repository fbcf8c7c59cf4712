// Base64 (RFC 4648, standard alphabet) decoding for data URLs sent by the user interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bk {

// Decodes canonical padded Base64. Anything else (a length that is not a multiple of
// four, characters outside the alphabet, misplaced or missing padding, non-zero bits
// left over before the padding, whitespace) is an error, with the text saying why.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace bk
