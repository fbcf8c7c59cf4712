// The data folder and the paths inside it. The folder is the override set at start-up
// (WORKING_PATH), else $XDG_DATA_HOME/brask/bkv5 (default ~/.local/share/brask/bkv5),
// else the temporary folder.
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

// Stores the data-folder override (process-wide, mutex-guarded). An empty path clears it.
void set_data_path(const fs::path& path);

fs::path working_directory();

// The data folder as text; "" when it is not valid UTF-8.
std::string get_data_path();

// Creates the data folder and its parents; returns an error text on failure.
[[nodiscard]] std::string create_working_directory();

fs::path object_path();
// data folder/obj/name, creating "obj" first; "/tmp/{name}" when not valid UTF-8.
std::string object_file(std::string_view name);
fs::path cache_file(std::string_view name);
// data folder/add/name, or absent when the path is not valid UTF-8.
std::optional<std::string> additional_content(std::string_view name);
std::string log_file();
std::string firmware_file(std::string_view name);
fs::path working_file(std::string_view name);

// The user's downloads folder: $XDG_DOWNLOAD_DIR, else the DOWNLOAD entry of
// ~/.config/user-dirs.dirs (or $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads.
std::optional<std::string> support_folder();
// downloads folder/bkv5_support.txt
std::optional<std::string> support_file();

}  // namespace bk::files
