#include "simulator/saved_files.h"

#include <fstream>
#include <iterator>

#include "platform/atomic_write.h"
#include "platform/log.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::flash";
constexpr std::size_t kV4EepromSize = 512;
constexpr std::size_t kV5EepromSize = 256;

bool starts_with(const Bytes& content, std::string_view signature) {
  return content.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), content.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> backup_problem(BackupKind kind, const Bytes& content) {
  if (content.empty()) return "it is empty";
  switch (kind) {
    case BackupKind::FlashFile:
      if (!starts_with(content, "BKC")) return "it does not start with BKC";
      return std::nullopt;
    case BackupKind::ImagerFile:
      if (!starts_with(content, "BKI")) return "it does not start with BKI";
      return std::nullopt;
    case BackupKind::EepromImage:
      // A wrong checksum does not make it worthless: bring-up keeps a damaged image
      // before it writes the defaults, because its servo offsets and usage counters exist
      // nowhere else (restoring it puts the checksum right). Only a part of one is no copy.
      if (content.size() != kV4EepromSize && content.size() != kV5EepromSize) {
        return "it is not a whole EEPROM image";
      }
      return std::nullopt;
  }
  return "it is of no known kind";
}

void save_once(const std::filesystem::path& path, const Bytes& content, BackupKind kind,
               std::string_view what) {
  if (const auto problem = backup_problem(kind, content)) {
    log::debug(kModule, "Not saving {} to {}: {}", what, path.string(), *problem);
    return;
  }
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    const auto existing = read_file(path);
    if (existing && !backup_problem(kind, *existing)) return;  // the first good copy stays
    log::debug(kModule, "Replacing {} in {}: the copy there is no backup", what, path.string());
  }
  log::debug(kModule, "Save {} to {}", what, path.string());
  if (const auto written = files::write_file_atomically(
          path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
      !written) {
    log::warn(kModule, "Cannot save {} to {}: {}", what, path.string(), written.error());
  }
}

}  // namespace bk
