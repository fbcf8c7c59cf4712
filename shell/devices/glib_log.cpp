/*
 * Passes each line as a "%s" argument, so percent signs in it stay literal.
 */
#include "glib_log.h"

#include <glib.h>

#include <string>

namespace bk::shell {

LogSink glib_log_sink(int level) {
  return [level](std::string_view line) {
    const std::string text(line);
    g_log("bkshell", static_cast<GLogLevelFlags>(level), "%s", text.c_str());
  };
}

}  // namespace bk::shell
