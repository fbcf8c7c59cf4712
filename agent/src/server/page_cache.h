// Pages served whole, kept in memory after their first read: a page request then costs one
// stat() instead of open, read and close. Every request still checks the file on disk, so a
// changed file is served fresh.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bk::webserver {

class PageCache {
 public:
  // The wall-clock time that file times are compared with.
  using Clock = std::function<std::timespec()>;

  explicit PageCache(Clock now = wall_clock);

  // The bytes of file, whose stat() the caller just took: from memory when the file is
  // unchanged since it was kept, else read anew.
  [[nodiscard]] std::expected<std::shared_ptr<const std::string>, std::string> read(
      const std::string& file, const struct stat& status);

  // True when a version of file is kept.
  bool holds(const std::string& file);
  // True when read would serve (or keep) a file of that stat() from memory; other files
  // are better sent straight from disk.
  bool serves(const std::string& file, const struct stat& status);

  static std::timespec wall_clock();

  // File times come from a coarse clock (a tick of some milliseconds): a file written again
  // within one tick keeps its times. Only files left alone for longer than this are kept.
  static constexpr time_t kSettleSeconds = 2;

 private:
  // What tells one version of a file from another without reading it. The change time moves
  // with every write and cannot be set back; the inode tells a file renamed into place.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::timespec modified{};
    std::timespec changed{};

    explicit Stamp(const struct stat& status);
    bool operator==(const Stamp& other) const;
  };
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const std::string> bytes;
  };

  static constexpr off_t kLargestFile = 1 << 20;
  static constexpr std::size_t kBudget = 16u << 20;

  std::expected<std::shared_ptr<const std::string>, std::string> load(const std::string& file);
  bool settled(const struct stat& status) const;
  void remember(const std::string& file, const Stamp& stamp,
                std::shared_ptr<const std::string> bytes);

  const Clock now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> files_;  // guarded by mutex_
  std::size_t cached_bytes_ = 0;                   // guarded by mutex_
};

}  // namespace bk::webserver
