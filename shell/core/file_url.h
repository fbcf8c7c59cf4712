// "file:" URLs and the local paths they name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bk::shell {

// True when text begins with the scheme (letters compared without case) and a colon.
bool has_scheme(std::string_view text, std::string_view scheme);

// The local path of a "file://" URL on this machine (no host or "localhost"), percent
// escapes decoded; none for other URLs, bad escapes and encoded NUL bytes.
std::optional<std::string> local_path_of_file_url(std::string_view url);

}  // namespace bk::shell
