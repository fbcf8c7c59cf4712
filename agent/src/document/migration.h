// Migration of the earlier version's data: its folder of text files read into one JSON
// object for the user interface to import. Nothing is ever written into that folder.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace bk::migration {

struct SourceFiles {
  std::filesystem::path settings;    // brask.ini
  std::filesystem::path shooters;    // brask.usf
  std::filesystem::path squads;      // brask.sqd
  std::filesystem::path cartridges;  // brask.ccc
  std::filesystem::path layouts;     // CDLayouts
};

// The files as the earlier version placed them in its folder.
SourceFiles source_files(const std::filesystem::path& folder);

// The migration object, or absent when the settings file cannot be read. The other
// files are optional: one that is missing gives empty lists.
std::optional<nlohmann::json> from_files(const SourceFiles& files);

// from_files on the folder's files, logged.
std::optional<nlohmann::json> check_migration(const std::filesystem::path& folder);

}  // namespace bk::migration
