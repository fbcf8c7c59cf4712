// UTF-8 checks for texts that cross the host interface or arrive from the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bk {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The C text as a string when it is non-null and valid UTF-8.
std::optional<std::string> utf8_from_c(const char* text);

}  // namespace bk
