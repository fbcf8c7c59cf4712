/*
 * Passes lines to g_message under "%s", so percent signs stay literal.
 */
#include "shell_log.h"

#include <glib.h>

namespace bk::shell {

void shell_log(const std::string& line) { g_message("%s", line.c_str()); }

}  // namespace bk::shell
