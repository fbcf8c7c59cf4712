// The WebSocket server's saver thread: each save is on disk when its caller hears of it,
// saves land in the order they were handed in, and a refused name is reported.
#include "server/binary_saver.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/object_store.h"
#include "temp_dir.h"

namespace {

using bk::test::read_file;
using bk::test::TempDir;

class BinarySaverTest : public ::testing::Test {
 protected:
  bk::ObjectStore objects() const { return bk::ObjectStore(bk::DataFolder(data_.path())); }

  TempDir data_;
};

TEST_F(BinarySaverTest, EachSaveIsOnDiskWhenItsCallerHears) {
  const std::vector<std::string> versions = {std::string(1 << 20, 'a'), "b", "third"};
  std::vector<std::string> seen(versions.size());
  std::vector<std::promise<void>> done(versions.size());
  bk::BinarySaver saver(objects());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    saver.save("doc.bin", versions[i], [&, i](std::expected<void, std::string> saved) {
      EXPECT_TRUE(saved.has_value()) << saved.error();
      seen[i] = read_file(data_ / "obj" / "doc.bin");
      done[i].set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(seen, versions);
}

TEST_F(BinarySaverTest, RefusedNameIsReportedAndSavesAfterStopStillRun) {
  bk::BinarySaver saver(objects());
  std::promise<std::expected<void, std::string>> refused;
  saver.save("../outside.bin", "x", [&](auto saved) { refused.set_value(std::move(saved)); });
  const auto result = refused.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid object name");
  // obj/../ is the data folder itself.
  EXPECT_FALSE(std::filesystem::exists(data_ / "outside.bin"));

  saver.stop();
  bool saved_inline = false;
  saver.save("late.bin", "late", [&](auto saved) { saved_inline = saved.has_value(); });
  EXPECT_TRUE(saved_inline);
  EXPECT_EQ(read_file(data_ / "obj" / "late.bin"), "late");
}

}  // namespace
