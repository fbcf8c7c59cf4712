// Windows-1252, the code page the earlier Windows version wrote its text files in and the
// one the standard PDF fonts can show: conversions to and from UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace bk::document {

// Every byte as its Windows-1252 character; the five undefined bytes become U+FFFD.
std::string windows1252_to_utf8(std::string_view bytes);

// UTF-8 text in Windows-1252; characters it lacks (and malformed bytes) become '?'.
std::string utf8_to_windows1252(std::string_view text);

// The text itself when it is UTF-8, otherwise read as Windows-1252.
std::string utf8_or_windows1252(std::string_view bytes);

}  // namespace bk::document
