// Finding a program on a search path: the first executable regular file wins; files
// without execute permission, folders, empty and relative entries are passed over.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/program_run.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::platform::find_on_path;

// Sets up four places with an entry called "opener" and one without: two executable scripts, one
// script without execute permission, and one folder of that name.
class FindOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"first", "second"}) {
      bk::test::write_file(root_ / folder / "opener", "#!/bin/sh\n");
      fs::permissions(root_ / folder / "opener", fs::perms::owner_all);
    }
    bk::test::write_file(root_ / "plain" / "opener", "#!/bin/sh\n");
    // Read and write only, so the file is passed over although its name fits.
    fs::permissions(root_ / "plain" / "opener", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ / "folder" / "opener");
    fs::create_directories(root_ / "empty");
  }
  std::string dir(const std::string& name) const { return (root_ / name).string(); }

  bk::test::TempDir root_;
};

// The order of the search path decides between two matches: swapping first and second swaps the
// result. In the third case three unusable entries come before the match, so the search has to go
// on past each of them.
TEST_F(FindOnPath, FirstExecutableMatch) {
  struct Case {
    std::string search_path;
    std::optional<std::string> found;  // folder of the match
  };
  const Case cases[] = {
      {dir("first") + ":" + dir("second"), "first"},
      {dir("second") + ":" + dir("first"), "second"},
      {dir("empty") + ":" + dir("plain") + ":" + dir("folder") + ":" + dir("second"), "second"},
      {"::" + dir("first") + ":", "first"},
      {dir("plain") + ":" + dir("folder") + ":" + dir("empty"), std::nullopt},
      // Relative entries would depend on the current folder.
      {fs::relative(dir("first")).string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_path);
    const auto found = find_on_path("opener", c.search_path);
    if (c.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, root_ / *c.found / "opener");
    } else {
      // gtest evaluates the streamed value only when the check fails, so *found is read only when
      // there is a value.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

TEST_F(FindOnPath, NamesWithAFolderAreNotSearched) {
  // The root itself is on the search path, so simply joining it with first/opener would reach an
  // executable file. The slash in the name is what rules it out.
  for (const std::string name : {"first/opener", "/bin/sh", ""}) {
    EXPECT_FALSE(find_on_path(name, root_.path().string() + ":" + dir("first")).has_value()) << name;
  }
}

}  // namespace
