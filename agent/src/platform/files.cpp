#include "platform/files.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>


namespace bk::files {
namespace {

// An unset and an empty variable mean the same here: neither names a folder.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_folder() {
  if (auto home = env_value("HOME")) return fs::path(*home);
  return std::nullopt;
}

fs::path temporary_folder() {
  // The error_code form keeps a missing or unusable temporary folder from throwing; "/tmp" is used
  // instead.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) return "/tmp";
  return tmp;
}

fs::path user_dirs_file() {
  // A relative value is ignored and the search moves on to HOME. An empty result means that
  // neither variable helped, which the caller tests before opening.
  if (auto config = env_value("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "user-dirs.dirs";
  }
  if (auto home = home_folder()) return *home / ".config" / "user-dirs.dirs";
  return {};
}

std::string_view trim(std::string_view text) {
  // The '\r' matters for files with CRLF endings, because getline strips only the '\n'.
  constexpr std::string_view kBlank = " \t\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The value of one `XDG_DOWNLOAD_DIR="..."` line, shell-style: "$HOME" at the start
// stands for the home folder, a backslash quotes the next character. Only absolute
// results count; anything else is how xdg-user-dirs says "not configured".
std::optional<fs::path> download_entry(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (trim(line.substr(0, equals)) != "XDG_DOWNLOAD_DIR") return std::nullopt;
  std::string_view quoted = trim(line.substr(equals + 1));
  // The size test rejects a lone quote, which would pass as both front and back and make the size
  // - 2 below wrap around.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);

  std::string value;
  constexpr std::string_view kHome = "$HOME";
  // The character after $HOME must be a slash or the end: "$HOMEWORK/x" is not expanded, stays
  // relative and is rejected below.
  if (quoted.starts_with(kHome) &&
      (quoted.size() == kHome.size() || quoted[kHome.size()] == '/')) {
    const auto home = home_folder();
    if (!home) return std::nullopt;
    value = home->string();
    quoted.remove_prefix(kHome.size());
  }
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    value.push_back(quoted[i]);
  }
  fs::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

std::optional<fs::path> download_folder_from_user_dirs() {
  const fs::path file = user_dirs_file();
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // The file is shell source: a later assignment overrides an earlier one.
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    // Only a usable entry replaces the earlier one; a later malformed or relative assignment
    // leaves it in place.
    if (auto entry = download_entry(line)) found = std::move(entry);
  }
  return found;
}

}  // namespace

std::optional<fs::path> contained_path(const fs::path& folder, std::string_view name) {
  // A view can carry a NUL, at which system calls would cut the path short, so the checked name
  // and the opened one would differ.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/') {
    return std::nullopt;
  }
  // Normalising first leaves any climb at the front: "a/../b" becomes "b" and passes, "a/../../b"
  // becomes "../b" and fails, and "a/.." becomes "." and fails as the folder itself.
  const fs::path relative = fs::path(std::string(name)).lexically_normal();
  if (relative.empty() || relative == ".") return std::nullopt;
  if (relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  return (folder / relative).lexically_normal();
}

bool is_plain_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path standard_data_path() {
  if (auto data = env_value("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data) / "brask" / "bkv5";
  }
  if (auto home = home_folder()) return *home / ".local" / "share" / "brask" / "bkv5";
  return temporary_folder();
}

std::optional<std::string> support_folder() {
  // The variable wins as it stands; the absolute-path test applies only to entries read from
  // user-dirs.dirs.
  if (auto download = env_value("XDG_DOWNLOAD_DIR")) return download;
  if (auto folder = download_folder_from_user_dirs()) return folder->string();
  if (auto home = home_folder()) return (*home / "Downloads").string();
  return std::nullopt;
}

std::optional<std::string> support_file() {
  auto folder = support_folder();
  if (!folder) return std::nullopt;
  return (fs::path(*folder) / "bkv5_support.txt").string();
}

}  // namespace bk::files
