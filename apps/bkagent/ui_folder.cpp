#include "ui_folder.h"

#include <filesystem>

namespace fs = std::filesystem;

bool has_main_page(const std::string& folder) {
  std::error_code error;
  return fs::is_regular_file(fs::path(folder) / "main.html", error);
}

std::optional<std::string> find_ui_folder() {
  std::error_code error;
  const fs::path program = fs::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  const fs::path folder = program.parent_path();
  for (const fs::path& candidate : {folder.parent_path() / "share" / "bkagent" / "ui", folder / "ui"}) {
    if (has_main_page(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}
