/*
 * Launches the default application for an address through GIO; a failure is only logged, and the
 * caller is not told.
 */
#include "desktop.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell_log.h"

namespace bk::shell {

void open_with_desktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    shell_log(fmt::format("Cannot open {}: {}", url, error != nullptr ? error->message : "?"));
    if (error != nullptr) g_error_free(error);
  }
}

}  // namespace bk::shell
