#include "platform/data_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/utf8.h"
#include "platform/files.h"
#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "platform::files";
namespace fs = std::filesystem;

// Text for paths handed across the host interface, which only carries UTF-8.
std::optional<std::string> utf8_text(const fs::path& path) {
  std::string text = path.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

DataFolder DataFolder::standard() { return DataFolder(files::standard_data_path()); }

std::string DataFolder::text() const { return utf8_text(root_).value_or(std::string()); }

std::string DataFolder::create() const {
  log::debug(kModule, "Create working directory: {}", root_.string());
  std::error_code ec;
  fs::create_directories(root_, ec);
  return ec ? ec.message() : std::string();
}

fs::path DataFolder::file(std::string_view name) const { return root_ / std::string(name); }

std::string DataFolder::object_file(std::string_view name) const {
  const fs::path folder = objects();
  std::error_code ec;
  // A missing folder shows up when the caller opens the file; nothing to add here.
  fs::create_directories(folder, ec);
  return utf8_text(folder / std::string(name)).value_or("/tmp/" + std::string(name));
}

fs::path DataFolder::cache_file(std::string_view name) const {
  return root_ / "cache" / std::string(name);
}

std::optional<std::string> DataFolder::additional_content(std::string_view name) const {
  // An absolute name replaces the whole folder when joined; almost always a caller bug.
  if (name.starts_with('/')) log::warn(kModule, "Do you really want a /?");
  const fs::path path = root_ / "add" / std::string(name);
  log::debug(kModule, "additional_content: {}", path.string());
  return utf8_text(path);
}

std::string DataFolder::log_file() const {
  return utf8_text(root_ / "bkagent.log").value_or("/tmp/bkagent.log");
}

std::string DataFolder::unwritable_reason() const {
  if (::access(root_.c_str(), W_OK | X_OK) == 0) return {};
  return std::strerror(errno);
}

std::optional<std::string> DataFolder::own_file_reason(const fs::path& relative) const {
  const fs::path name = relative.lexically_normal();
  if (name.empty()) return "the name is empty";
  const std::string first = name.begin()->string();
  if (first == objects().filename().string() || first == "cache") {
    return "\"" + first + "/\" holds the agent's own files";
  }
  const std::string file = name.filename().string();
  if (file.starts_with("BK")) return "names starting with \"BK\" are the agent's backups";
  const fs::path log_name = fs::path(log_file()).filename();
  if (name == fs::path("config.json") || name == log_name ||
      name == fs::path(log_name.string() + ".1") || name == lock_file().filename()) {
    return "\"" + file + "\" is the agent's own file";
  }
  return std::nullopt;
}

std::string DataFolder::firmware_file(std::string_view name) const {
  return utf8_text(file(name)).value_or("/tmp/" + std::string(name));
}

}  // namespace bk
