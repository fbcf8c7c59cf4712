/*
 * Keeps small, settled files in memory, each with a stamp of its stat data. The caller passes a
 * fresh stat, and read returns the cached bytes while the stamps match, else loads the file again.
 * The mutex guards the map and its byte count but is not held during disk reads.
 */
#include "server/page_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bk::webserver {
namespace {

bool same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

PageCache::Stamp::Stamp(const struct stat& status)
    : device(status.st_dev),
      inode(status.st_ino),
      size(status.st_size),
      modified(status.st_mtim),
      changed(status.st_ctim) {}

// The inode tells a file replaced by renaming, and the change time one whose modification time was
// set back.
bool PageCache::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

PageCache::PageCache(Clock now) : now_(std::move(now)) {}

std::timespec PageCache::wall_clock() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  return now;
}

std::expected<std::shared_ptr<const std::string>, std::string> PageCache::read(
    const std::string& file, const struct stat& status) {
  const Stamp stamp(status);
  {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(file);
    if (found != files_.end() && found->second.stamp == stamp) return found->second.bytes;
  }
  // Called with the lock released, since remember takes the same mutex.
  return load(file);
}

bool PageCache::holds(const std::string& file) {
  std::lock_guard lock(mutex_);
  return files_.contains(file);
}

// Repeats the test by which load decides to keep a file, so the two conditions must stay alike.
bool PageCache::serves(const std::string& file, const struct stat& status) {
  if (settled(status) && status.st_size <= kLargestFile) return true;
  std::lock_guard lock(mutex_);
  const auto found = files_.find(file);
  return found != files_.end() && found->second.stamp == Stamp(status);
}

std::expected<std::shared_ptr<const std::string>, std::string> PageCache::load(
    const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file + ": " + std::strerror(errno));
  struct stat status {};
  // Stamped before reading: a write during the read leaves the entry stale, never wrong.
  if (::fstat(fd, &status) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(file + ": " + std::strerror(error));
  }
  auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes->size()) {
    const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here; the size check below reports either as a short
    // read.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes->size()) return std::unexpected(file + ": short read");
  std::shared_ptr<const std::string> shared = std::move(bytes);
  if (settled(status) && status.st_size <= kLargestFile) {
    remember(file, Stamp(status), shared);
  }
  return shared;
}

// Timestamps can be too coarse to tell two quick writes apart, so a recent file is not kept. If
// kSettleSeconds were 2, a change at second 100 would count as settled from 103.
bool PageCache::settled(const struct stat& status) const {
  const time_t newest = std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec);
  return newest + kSettleSeconds < now_().tv_sec;
}

void PageCache::remember(const std::string& file, const Stamp& stamp,
                         std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mutex_);
  // The old entry's bytes are subtracted first, or a reloaded page would count twice.
  if (const auto old = files_.find(file); old != files_.end()) {
    cached_bytes_ -= old->second.bytes->size();
    files_.erase(old);
  }
  // The web root is a few pages; past the budget something else is going on: start over.
  if (cached_bytes_ + bytes->size() > kBudget) {
    // Responses still using a page keep it alive through their shared pointer.
    files_.clear();
    cached_bytes_ = 0;
  }
  cached_bytes_ += bytes->size();
  files_.insert_or_assign(file, Entry{stamp, std::move(bytes)});
}

}  // namespace bk::webserver
