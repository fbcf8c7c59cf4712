/*
 * Writes one object file in a single pass: the name is resolved inside the object folder, missing
 * parent folders are created, then the bytes replace any old content.
 */
#include "process/object_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/files.h"
#include "platform/log.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::object_file";
}

std::expected<void, std::string> ObjectFile::save_binary(std::string_view name,
                                                         std::span<const std::uint8_t> bytes) {
  const auto path = files::contained_path(files::object_path(), name);
  if (!path) return std::unexpected("invalid object name");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  log::debug(kModule, "Save binary file {}, {} bytes", path->string(), bytes.size());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::strerror(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what the stream still buffers, so a late write error, such as a full disk,
  // reaches the test below.
  out.close();
  if (!out) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace bk
