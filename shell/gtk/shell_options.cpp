/*
 * Finds the shell's folders from the program's own path, the command line and the user's desktop
 * settings.
 */
#include "shell_options.h"

#include <glib.h>

namespace bk::shell {

namespace fs = std::filesystem;

std::string default_ui_folder() {
  std::error_code error;
  const fs::path program = fs::canonical("/proc/self/exe", error);
  if (error) return {};
  const fs::path folder = program.parent_path();
  // For a program in /usr/bin this tries /usr/share/bkagent/ui, then /usr/bin/ui. The error code
  // keeps an unreadable folder from throwing; it just counts as no match.
  for (const fs::path& candidate :
       {folder.parent_path() / "share" / "bkagent" / "ui", folder / "ui"}) {
    if (fs::is_regular_file(candidate / "full.html", error)) return candidate.string();
  }
  return {};
}

fs::path data_folder(const ShellOptions& options) {
  if (options.data_dir) return *options.data_dir;
  // The agent's own default (it reads the same XDG variable).
  return fs::path(g_get_user_data_dir()) / "brask" / "bkv5";
}

std::optional<fs::path> downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder == nullptr) return std::nullopt;
  return fs::path(folder);
}

}  // namespace bk::shell
