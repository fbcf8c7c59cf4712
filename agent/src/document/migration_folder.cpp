/*
 * Resolves the data folder through locate_folder, which passes the environment's value to
 * named_folder and takes the default when nothing comes back. A configured folder is used as
 * written, without a check that it exists. The pointer file's text instead goes through
 * mapped_windows_folder, which makes it relative and bounds it to the ProgramData folder.
 */
#include "document/migration_folder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "document/migration_text.h"
#include "platform/files.h"
#include "platform/log.h"

namespace bk::migration {
namespace {

constexpr std::string_view kModule = "document::migration";

bool same_name(std::string_view a, std::string_view b) {
  // The characters are taken as unsigned because std::tolower is undefined for negative values
  // other than EOF.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

std::optional<std::string> configured_folder(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto folder = config.find("v4data");
  if (folder == config.end() || !folder->is_string() || folder->get<std::string>().empty()) {
    return std::nullopt;
  }
  return folder->get<std::string>();
}

std::optional<std::filesystem::path> mapped_windows_folder(const std::filesystem::path& program_data,
                                                           std::string_view text) {
  std::string path(trim(text));
  // With a program_data folder named "ProgramData", "C:\ProgramData\Brask\V4" becomes
  // "\ProgramData\Brask\V4" here, then "ProgramData/Brask/V4" once separators are turned and the
  // leading one removed, and finally "Brask/V4".
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    path.erase(0, 2);
  }
  std::ranges::replace(path, '\\', '/');
  const auto start = path.find_first_not_of('/');
  // Leading separators go so that the rest is relative; a text of nothing but separators becomes
  // empty.
  path.erase(0, start == std::string::npos ? path.size() : start);
  // "C:\ProgramData\Brask\..." names a place inside the ProgramData folder itself.
  const std::string own_name = program_data.filename().string();
  const auto slash = path.find('/');
  // own_name is empty when program_data ends in a separator, and then no component is dropped.
  // Without a slash the whole path is compared and, on a match, erased.
  if (!own_name.empty() && same_name(std::string_view(path).substr(0, slash), own_name)) {
    path.erase(0, slash == std::string::npos ? path.size() : slash + 1);
  }
  return files::contained_path(program_data, path);
}

std::optional<std::filesystem::path> named_folder(const std::optional<std::string>& configured,
                                                  const std::optional<std::string>& program_data) {
  // A configured folder wins before the pointer file is even opened.
  if (configured) return std::filesystem::path(*configured);
  if (!program_data) return std::nullopt;
  const std::filesystem::path base(*program_data);
  const auto pointer = read_text(base / "Brask" / "brask.ini");
  if (!pointer) return std::nullopt;
  auto folder = mapped_windows_folder(base, *pointer);
  // A refused path is logged and returned as absent, so locate_folder goes on to the default.
  if (!folder) log::warn(kModule, "earlier version's folder refused: {}", *pointer);
  return folder;
}

std::optional<std::string> program_data_variable() {
  const char* value = std::getenv("ProgramData");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path locate_folder(const std::optional<std::string>& configured) {
  return named_folder(configured, program_data_variable()).value_or(std::filesystem::path(kDefaultFolder));
}

}  // namespace bk::migration
