// FolderLock: one agent's exclusive claim on its data folder, an flock(2) on a lock file
// there that holds the owner's process id. Two agents on one folder would truncate each
// other's log and write the same object store and head backups; the second one learns
// who holds the folder before it touches anything. The lock goes with the process, so a
// crashed agent leaves no stale claim behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace bk {

class FolderLock {
 public:
  struct Refusal {
    // Why the lock was not taken, naming the lock file.
    std::string reason;
    // The process that holds the lock, when another one does (0 when its id is unknown).
    std::optional<pid_t> holder;
  };

  // Creates the lock file if needed, locks it without waiting and writes this process's
  // id into it.
  [[nodiscard]] static std::expected<FolderLock, Refusal> take(const std::filesystem::path& file);

  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace bk
