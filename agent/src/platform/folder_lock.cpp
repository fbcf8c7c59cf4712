#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace bk {
namespace {

// The id the holder wrote; 0 when the file holds none (it may be between its lock and its
// write).
pid_t holder_id(int fd) {
  std::array<char, 32> text{};
  const ssize_t got = ::pread(fd, text.data(), text.size() - 1, 0);
  if (got <= 0) return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + got, pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

std::expected<FolderLock, FolderLock::Refusal> FolderLock::take(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(Refusal{
        fmt::format("cannot create the lock file {}: {}", file.string(), std::strerror(errno)),
        std::nullopt});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    Refusal refusal;
    if (error == EWOULDBLOCK) {
      const pid_t holder = holder_id(fd);
      refusal.holder = holder;
      refusal.reason = holder != 0
                           ? fmt::format("it is in use by process {} (lock file {})", holder, file.string())
                           : fmt::format("it is in use by another process (lock file {})", file.string());
    } else {
      refusal.reason = fmt::format("cannot lock {}: {}", file.string(), std::strerror(error));
    }
    ::close(fd);
    return std::unexpected(std::move(refusal));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // The id only helps the next agent's message: a file that takes no write still locks.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace bk
