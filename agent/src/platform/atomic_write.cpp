/*
 * Replaces a file by filling a hidden temporary beside it and renaming that over the target. The
 * temporary is written, given its mode, synced and closed, in that order, so the data is on disk
 * before the target's name points to it. The first error skips the rename, removes the temporary
 * and is returned. The name test relies on the same marker and random length that build the name.
 */
#include "platform/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/os_error.h"

namespace bk::files {
namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kRandomPart = 6;  // the XXXXXX of mkstemp
// Keeps the temporary name within NAME_MAX however long the target's name is.
constexpr std::size_t kMaxBaseLength = 200;


// A replaced file keeps its permissions; a new one gets the usual rw-r--r--.
mode_t mode_for(const std::filesystem::path& path) {
  struct stat existing {};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    return existing.st_mode & 07777;
  }
  return 0644;
}

// Makes the rename itself durable; a failure here does not undo the write.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // If write takes 4 of 10 bytes, the next turn sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected("invalid file name");
  std::filesystem::path folder = path.parent_path();
  // A bare name has no parent; the temporary must still share the target's folder, as rename
  // cannot cross file systems.
  if (folder.empty()) folder = ".";

  std::string temporary = (folder / ("." + name.substr(0, kMaxBaseLength))).string();
  temporary += kTemporaryMarker;
  temporary.append(kRandomPart, 'X');
  // Fills in the X's in place, so temporary now holds the real name for rename and unlink.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text());

  std::string error;
  if (!write_all(fd, bytes)) {
    error = os_error_text();
  } else if (::fchmod(fd, mode_for(path)) != 0 || ::fsync(fd) != 0) {
    error = os_error_text();
  }
  if (::close(fd) != 0 && error.empty()) error = os_error_text();
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = os_error_text();
  }
  if (!error.empty()) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  sync_folder(folder);
  return {};
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || name.size() < 1 + kTemporaryMarker.size() + kRandomPart) {
    return false;
  }
  // For ".a.tmp-Ab3dE9", 13 - 6 - 5 puts the marker at index 2.
  const auto marker = name.size() - kRandomPart - kTemporaryMarker.size();
  return name.substr(marker, kTemporaryMarker.size()) == kTemporaryMarker;
}

}  // namespace bk::files
