// Paths the agent works with: names kept inside their folder, where the data folder is
// by default (an agent's own folder is a DataFolder) and the user's downloads folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bk::files {

namespace fs = std::filesystem;

// folder/name when that stays inside folder (checked lexically: no absolute names,
// no ".." that climbs out, no NUL, not the folder itself); absent otherwise. Every name
// a client supplies goes through this before it touches the disk.
std::optional<fs::path> contained_path(const fs::path& folder, std::string_view name);

// A single file name a client may hand us for a folder of ours: not empty, not "." or
// "..", no separator ('/' or '\\') and no NUL.
bool is_plain_name(std::string_view name);

// $XDG_DATA_HOME/brask/bkv5 (default ~/.local/share/brask/bkv5), else the temporary
// folder: the data folder when none is named.
fs::path standard_data_path();

// The user's downloads folder: $XDG_DOWNLOAD_DIR, else the DOWNLOAD entry of
// ~/.config/user-dirs.dirs (or $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads.
std::optional<std::string> support_folder();
// downloads folder/bkv5_support.txt
std::optional<std::string> support_file();

}  // namespace bk::files
