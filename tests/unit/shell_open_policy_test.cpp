// Which addresses the "!open" request hands to the desktop.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "open_policy.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs check_open_url over a table of addresses, with the data and Downloads folders as the two
// places files may be opened from. For each case the fixture builds a real folder tree, expand
// writes the folders' temporary paths into the address, and the test compares whether a value came
// back with the expected answer. An allowed address must also come back unchanged.
struct OpenCase {
  const char* name;
  std::string url;  // "{data}" and "{downloads}" stand for the folders' paths
  bool allowed;
};

class OpenTable : public ::testing::TestWithParam<OpenCase> {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(downloads_);
    fs::create_directories(outside_);
    bk::test::write_file(data_ / "report.pdf", "x");
    bk::test::write_file(outside_ / "secret", "x");
    // The link sits inside Downloads but leads out of it. The FileThroughSymlink address therefore
    // looks allowed as text, and refusing it takes following the link.
    fs::create_directory_symlink(outside_, downloads_ / "link");
  }
  std::string expand(std::string url) const {
    for (const auto& [key, folder] : {std::pair{"{data}", data_}, std::pair{"{downloads}", downloads_}}) {
      // The search restarts after each replacement until the key is gone. "{data}x" becomes a
      // sibling path ending in "datax", which shares the folder's prefix without being inside it.
      for (auto at = url.find(key); at != std::string::npos; at = url.find(key)) {
        url.replace(at, std::string(key).size(), folder.string());
      }
    }
    return url;
  }
  // Must stay declared before the paths below: members initialise in declaration order, and those
  // paths are built from it.
  bk::test::TempDir temp_;
  fs::path data_ = temp_ / "data";
  fs::path downloads_ = temp_ / "Downloads";
  fs::path outside_ = temp_ / "outside";
};

TEST_P(OpenTable, AllowsOnlyWebMailAndOwnFiles) {
  const std::string url = expand(GetParam().url);
  const auto verdict = bk::shell::check_open_url(url, {data_, downloads_});
  EXPECT_EQ(verdict.has_value(), GetParam().allowed)
      << url << ": " << (verdict ? std::string("allowed") : verdict.error());
  // The value may be read only when there is one; a refusal holds an error text instead.
  if (verdict) {
    EXPECT_EQ(*verdict, url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenTable,
    ::testing::Values(
        OpenCase{"Https", "https://example.com/help?q=1", true},
        OpenCase{"HttpUpperCase", "HTTP://example.com/", true},
        OpenCase{"Mailto", "mailto:support@example.com?subject=x", true},
        OpenCase{"HttpWithoutHost", "http:///etc/passwd", false},
        OpenCase{"HttpWithoutSlashes", "http:example.com", false},
        OpenCase{"FileInData", "file://{data}/report.pdf", true},
        OpenCase{"FileLocalhostInDownloads", "file://localhost{downloads}/new.txt", true},
        OpenCase{"DataFolderItself", "file://{data}", true},
        OpenCase{"FileWithDotDot", "file://{data}/../outside/secret", false},
        OpenCase{"FileWithEncodedDotDot", "file://{data}/%2e%2e/outside/secret", false},
        OpenCase{"FileThroughSymlink", "file://{downloads}/link/secret", false},
        OpenCase{"FileWithSameNamePrefix", "file://{data}x/report.pdf", false},
        OpenCase{"FileOnOtherHost", "file://server{data}/report.pdf", false},
        OpenCase{"FileElsewhere", "file:///etc/passwd", false},
        OpenCase{"FileEncodedNul", "file://{data}/a%00b", false},
        OpenCase{"PlainPath", "/etc/passwd", false},
        OpenCase{"JavaScript", "javascript:alert(1)", false},
        OpenCase{"Smb", "smb://server/share", false},
        OpenCase{"CustomScheme", "brask5://proj", false},
        OpenCase{"ControlCharacter", "https://example.com/\n", false},
        OpenCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
