#include "platform/object_store.h"

#include <system_error>

#include "common/utf8.h"
#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/log.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "platform::object_file";
}

std::optional<ObjectFile> ObjectStore::named(std::string_view name) const {
  auto path = files::contained_path(folder_, name);
  if (!path) return std::nullopt;
  return ObjectFile(std::move(*path));
}

std::vector<std::string> ObjectStore::dir(std::string_view pattern) const {
  log::debug(kModule, "object dir {}", pattern);
  const auto star = pattern.find('*');
  const std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix;
  if (star != std::string_view::npos) {
    suffix = pattern.substr(star + 1);
    suffix = suffix.substr(0, suffix.find('*'));
  }

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder_, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::string name = entries->path().filename().string();
    if (!is_valid_utf8(name) || files::is_temporary_name(name)) continue;
    if (name.starts_with(prefix) && name.ends_with(suffix)) names.push_back(std::move(name));
  }
  return names;
}

std::expected<void, std::string> ObjectStore::save_binary(std::string_view name,
                                                          std::span<const std::uint8_t> bytes) const {
  const auto file = named(name);
  if (!file) return std::unexpected("invalid object name");
  std::error_code ec;
  std::filesystem::create_directories(file->path().parent_path(), ec);
  log::debug(kModule, "Save binary file {}, {} bytes", file->path().string(), bytes.size());
  return files::write_file_atomically(
      file->path(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::expected<std::vector<std::uint8_t>, std::string> ObjectStore::read_binary(
    std::string_view name, std::string_view prefix) const {
  const auto file = named(name);
  if (!file) return std::unexpected("invalid object name");
  return file->read_bytes(prefix);
}

}  // namespace bk
