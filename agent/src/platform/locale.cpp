#include "platform/locale.h"

#include <cstdlib>
#include <string_view>

namespace bk::platform {

std::string system_locale() {
  // The same precedence the C library uses for message catalogues.
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  // Drop the codeset and modifier: "de_DE.UTF-8@euro" names the language "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  return locale;
}

std::string language_code(const std::string& locale) {
  std::string code = locale.substr(0, locale.find(','));
  for (char& c : code) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'A' && c <= 'Z') {
      // ASCII only: std::tolower would follow the process locale.
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (code.empty()) return "en_gb";
  return code;
}

}  // namespace bk::platform
