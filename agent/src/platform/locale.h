// The user-interface language from the system locale.
#pragma once

#include <string>

namespace bk::platform {

// The locale description from LC_ALL, else LC_MESSAGES, else LANG, cut at the first
// "." or "@"; "" for "C", "POSIX" or nothing set.
std::string system_locale();

// The language code the user interface uses: the locale cut at the first ",", "-"
// replaced by "_", lower case; "en_gb" when there is none. "en_GB.UTF-8" gives "en_gb".
std::string language_code(const std::string& locale);

}  // namespace bk::platform
