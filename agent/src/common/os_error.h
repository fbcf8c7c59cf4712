// The system's text for an errno value, the one way the agent words OS errors.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace bk {

inline std::string os_error_text(int error_number) {
  return std::system_category().message(error_number);
}

// The text of the current errno.
inline std::string os_error_text() { return os_error_text(errno); }

}  // namespace bk
