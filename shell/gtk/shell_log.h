// The shell's log: GLib's message log, which reaches the system journal when the desktop
// started the program and standard error otherwise. Any thread may log.
#pragma once

#include <string>

namespace bk::shell {

void shell_log(const std::string& line);

}  // namespace bk::shell
