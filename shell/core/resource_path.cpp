/*
 * Joins a page's file name to a folder after checking it element by element as text, without
 * looking at the disk.
 */
#include "resource_path.h"

namespace bk::shell {

std::optional<std::filesystem::path> resource_inside(const std::filesystem::path& folder,
                                                     std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path relative(name);
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  for (const auto& part : relative) {
    // Refused even where it would cancel out, as in "a/../b".
    if (part == "..") return std::nullopt;
  }
  return folder / relative.lexically_normal();
}

}  // namespace bk::shell
