// The page cache: which files it keeps (settled ones, judged in whole seconds against its
// clock) and that a kept file is served from memory until it changes on disk.
#include "server/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace bk::webserver {
namespace {

using bk::test::TempDir;
using bk::test::write_file;

struct stat status_of(const std::string& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return status;
}

// Sets the modification time; the change time becomes the present.
void set_modified(const std::string& file, time_t seconds) {
  const std::timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class PageCacheTest : public ::testing::Test {
 protected:
  std::timespec at_ = PageCache::wall_clock();
  PageCache cache_{[this] { return at_; }};
  TempDir dir_;
  std::string file_ = (dir_ / "page.html").string();
};

TEST_F(PageCacheTest, KeepsOnlyFilesUntouchedForMoreThanTheSettleTime) {
  const struct {
    const char* name;
    time_t modified_ahead;  // of the change time, in seconds
    time_t clock_ahead;     // of the newer of the two file times, in seconds
    bool kept;
  } cases[] = {
      {"same second", 0, 0, false},
      {"at the settle time", 0, PageCache::kSettleSeconds, false},
      {"past the settle time", 0, PageCache::kSettleSeconds + 1, true},
      {"modified in the future", 3600, PageCache::kSettleSeconds, false},
      {"past a future modification", 3600, PageCache::kSettleSeconds + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageCache cache([this] { return at_; });
    write_file(file_, "page");
    if (c.modified_ahead != 0) {
      set_modified(file_, status_of(file_).st_ctim.tv_sec + c.modified_ahead);
    }
    const struct stat status = status_of(file_);
    at_ = {std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec) + c.clock_ahead, 999999999};
    const auto bytes = cache.read(file_, status);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(**bytes, "page");
    EXPECT_EQ(cache.holds(file_), c.kept);
  }
}

TEST_F(PageCacheTest, KeptFileIsServedFromMemoryUntilItChanges) {
  write_file(file_, "version one");
  at_.tv_sec += PageCache::kSettleSeconds + 1;
  const struct stat first = status_of(file_);
  const auto read = cache_.read(file_, first);
  ASSERT_TRUE(read.has_value());
  const auto again = cache_.read(file_, first);
  ASSERT_TRUE(again.has_value());
  // The very same bytes: nothing was read from disk.
  EXPECT_EQ(read->get(), again->get());

  // Same size and modification time; the change time still tells.
  write_file(file_, "version two");
  set_modified(file_, first.st_mtim.tv_sec);
  const auto changed = cache_.read(file_, status_of(file_));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(**changed, "version two");
  EXPECT_NE(changed->get(), read->get());
}

TEST_F(PageCacheTest, MissingFileIsAnError) {
  write_file(file_, "x");
  const struct stat status = status_of(file_);
  std::filesystem::remove(file_);
  const auto read = cache_.read(file_, status);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("page.html"), std::string::npos) << read.error();
  EXPECT_FALSE(cache_.holds(file_));
}

}  // namespace
}  // namespace bk::webserver
