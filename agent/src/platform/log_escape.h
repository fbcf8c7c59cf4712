// Escaping for log text: control characters and bytes that are not UTF-8 are written as
// visible escapes, so a text from outside can neither start a line of its own nor make
// the log a binary file. Text without them is left exactly as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bk::log {

// True when the text holds nothing that escaping would change.
[[nodiscard]] bool is_plain_log_text(std::string_view text);

// Appends text with \n, \r and \t for those three, \xNN for every other C0 control byte,
// DEL, each byte of a C1 control character (U+0080 to U+009F) and each byte that is not
// part of a well-formed UTF-8 character.
void append_escaped(fmt::memory_buffer& line, std::string_view text);

// The same as a string, for callers that need the escaped text itself.
[[nodiscard]] std::string escaped(std::string_view text);

}  // namespace bk::log
