// Where the earlier version's data lives. A folder configured for this agent comes first;
// else the earlier version's own pointer file under the "ProgramData" folder, whose
// Windows path is mapped into that folder; else a folder relative to the agent's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bk::migration {

inline constexpr std::string_view kDefaultFolder = "../../V4Data";

// config.json's "v4data" text, when there is one.
std::optional<std::string> configured_folder(const nlohmann::json& config);

// The pointer file's text as a folder under program_data: surrounding blanks trimmed, a
// drive letter dropped, backslashes as separators, a first component that repeats
// program_data's own name dropped. Absent when nothing is left or it would leave
// program_data.
std::optional<std::filesystem::path> mapped_windows_folder(const std::filesystem::path& program_data,
                                                           std::string_view text);

// The folder named by the configuration or the pointer file (absent when neither names
// one); program_data is the environment's "ProgramData", when set.
std::optional<std::filesystem::path> named_folder(const std::optional<std::string>& configured,
                                                  const std::optional<std::string>& program_data);

// The environment's "ProgramData", when set and not empty.
std::optional<std::string> program_data_variable();

// named_folder, or the default.
std::filesystem::path locate_folder(const std::optional<std::string>& configured);

}  // namespace bk::migration
