// Files the pages name inside the user-interface folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace bk::shell {

// folder/name when name is a relative path that stays inside folder; none otherwise.
std::optional<std::filesystem::path> resource_inside(const std::filesystem::path& folder,
                                                     std::string_view name);

}  // namespace bk::shell
