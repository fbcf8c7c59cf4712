#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_folder.h"
#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
using bk::DataFolder;
using bk::files::contained_path;

// Every variable the path functions read; each test starts with all of them unset and
// gets the original values back afterwards.
const std::vector<std::string> kVariables = {"HOME",        "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                             "XDG_DOWNLOAD_DIR", "TMPDIR"};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : kVariables) {
      if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
      ::unsetenv(name.c_str());
    }
    std::string pattern = (fs::temp_directory_path() / "bk_files_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    for (const auto& name : kVariables) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Keeps unset and empty apart: nullopt removes the variable, while "" sets it to an empty text.
  static void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Test values are written with "@" standing for the temporary root.
  std::string at_root(const std::string& text) const {
    // Replaces each "@", wherever it stands, so the same call serves for paths and for file
    // contents: "@/home" becomes the root followed by "/home".
    std::string out;
    for (char c : text) {
      if (c == '@') {
        out += root_.string();
      } else {
        out += c;
      }
    }
    return out;
  }

  // Creates the parent folders as needed and replaces the content of an existing file.
  static void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  fs::path root_;
  // Holds only the variables that were set when the test began.
  std::map<std::string, std::string> saved_;
};

TEST_F(FilesTest, NamedFolderWinsOverEnvironmentAndStandardFollowsIt) {
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  const fs::path data = root_ / "override";
  const DataFolder folder(data);

  EXPECT_EQ(folder.path(), data);
  EXPECT_EQ(folder.text(), data.string());
  EXPECT_EQ(folder.objects(), data / "obj");
  EXPECT_EQ(folder.cache_file("c.bin"), data / "cache" / "c.bin");
  EXPECT_EQ(folder.additional_content("extra.json"), (data / "add" / "extra.json").string());
  EXPECT_EQ(folder.log_file(), (data / "bkagent.log").string());
  EXPECT_EQ(folder.firmware_file("fw.hex"), (data / "fw.hex").string());
  EXPECT_EQ(folder.file("state.json"), data / "state.json");

  EXPECT_EQ(DataFolder::standard().path(), root_ / "xdg" / "brask" / "bkv5");
}

TEST_F(FilesTest, DataFolderFallsBackFromXdgToHomeToTemp) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME absolute", "@/xdg", "@/home", "@/xdg/brask/bkv5"},
      {"XDG_DATA_HOME without HOME", "@/xdg", std::nullopt, "@/xdg/brask/bkv5"},
      {"XDG_DATA_HOME empty", "", "@/home", "@/home/.local/share/brask/bkv5"},
      {"XDG_DATA_HOME relative", "rel/xdg", "@/home", "@/home/.local/share/brask/bkv5"},
      {"XDG_DATA_HOME unset", std::nullopt, "@/home", "@/home/.local/share/brask/bkv5"},
      {"nothing set", std::nullopt, std::nullopt, "@/tmp"},
  };
  fs::create_directories(root_ / "tmp");
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_env("XDG_DATA_HOME", c.xdg_data_home ? std::optional(at_root(*c.xdg_data_home)) : std::nullopt);
    set_env("HOME", c.home ? std::optional(at_root(*c.home)) : std::nullopt);
    EXPECT_EQ(DataFolder::standard().path(), fs::path(at_root(c.expected)));
    EXPECT_EQ(DataFolder::standard().log_file(), at_root(c.expected) + "/bkagent.log");
  }
}

TEST_F(FilesTest, CreateWorkingDirectoryCreatesParentsAndReportsFailure) {
  const fs::path data = root_ / "a" / "b" / "data";
  EXPECT_EQ(DataFolder(data).create(), "");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(DataFolder(data).create(), "") << "an existing folder is no error";

  write_file(root_ / "plain", "not a folder");
  EXPECT_NE(DataFolder(root_ / "plain" / "data").create(), "");
  EXPECT_FALSE(fs::exists(root_ / "plain" / "data"));
}

TEST_F(FilesTest, ObjectFileCreatesObjectFolder) {
  const fs::path data = root_ / "fresh";
  ASSERT_FALSE(fs::exists(data));

  EXPECT_EQ(DataFolder(data).object_file("target.json"), (data / "obj" / "target.json").string());
  EXPECT_TRUE(fs::is_directory(data / "obj"));
  EXPECT_FALSE(fs::exists(data / "obj" / "target.json")) << "only the folder is created";
}

TEST_F(FilesTest, NonUtf8DataFolderFallsBackToTmpTexts) {
  const fs::path data = root_ / "bad\xff";
  const DataFolder folder(data);

  EXPECT_EQ(folder.path(), data) << "the path itself is kept";
  EXPECT_EQ(folder.text(), "");
  EXPECT_EQ(folder.log_file(), "/tmp/bkagent.log");
  EXPECT_EQ(folder.firmware_file("fw.hex"), "/tmp/fw.hex");
  EXPECT_EQ(folder.object_file("o.json"), "/tmp/o.json");
  EXPECT_EQ(folder.additional_content("x.json"), std::nullopt);
}

TEST_F(FilesTest, AdditionalContentWarnsAboutAbsoluteNames) {
  const DataFolder folder(root_ / "data");
  const fs::path log = root_ / "test.log";
  ASSERT_EQ(bk::log::install_file_logger(log), "");
  (void)folder.additional_content("/abs.json");
  (void)folder.additional_content("rel.json");
  bk::log::uninstall();

  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("[WARN] Do you really want a /?"), std::string::npos) << text;
  EXPECT_EQ(text.find("Do you really want a /?"), text.rfind("Do you really want a /?"))
      << "only the absolute name warns:\n"
      << text;
  EXPECT_NE(text.find("additional_content: " + (root_ / "data" / "add" / "rel.json").string()),
            std::string::npos)
      << text;
}

// XDG_DOWNLOAD_DIR from the environment comes first, then the entry in user-dirs.dirs, then
// Downloads in HOME. The file is looked for in an absolute XDG_CONFIG_HOME before HOME/.config. An
// entry counts only if it is quoted and absolute once $HOME is replaced, so "$HOMEX/dl" is passed
// over and the result is Downloads. Without HOME, an absolute entry still works, but one that
// starts with $HOME gives no folder.
TEST_F(FilesTest, SupportFolderFromEnvironmentUserDirsOrHome) {
  struct Case {
    const char* what;
    std::optional<std::string> download_dir;
    std::optional<std::string> config_home;
    std::optional<std::string> home;
    std::map<std::string, std::string> files;  // path (with "@") -> content
    std::optional<std::string> expected;
  };
  // Since a later entry overrides an earlier one, the last line would win if comments were not
  // skipped. The indented # shows that leading spaces do not hide a comment. The expected result
  // is Fetched in HOME.
  const std::string kHomeDirs =
      "# XDG_DOWNLOAD_DIR=\"/commented/before\"\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
      "  # XDG_DOWNLOAD_DIR=\"/commented/after\"\n";
  const std::vector<Case> cases = {
      {"variable wins over file", "@/env-dl", std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs", kHomeDirs}}, "@/env-dl"},
      {"empty variable is ignored", "", std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs", kHomeDirs}}, "@/home/Fetched"},
      {"file in HOME with $HOME and a comment", std::nullopt, std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs", kHomeDirs}}, "@/home/Fetched"},
      {"XDG_CONFIG_HOME file wins over HOME file", std::nullopt, "@/cfg", "@/home",
       {{"@/home/.config/user-dirs.dirs", kHomeDirs},
        {"@/cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"@/elsewhere\"\n"}},
       "@/elsewhere"},
      {"relative XDG_CONFIG_HOME is ignored", std::nullopt, "cfg", "@/home",
       {{"@/home/.config/user-dirs.dirs", kHomeDirs}}, "@/home/Fetched"},
      {"relative entry is ignored", std::nullopt, std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"Fetched\"\n"}},
       "@/home/Downloads"},
      {"$HOME only as a whole component", std::nullopt, std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n"}},
       "@/home/Downloads"},
      {"unquoted entry is ignored", std::nullopt, std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=@/unquoted\n"}},
       "@/home/Downloads"},
      {"later entry overrides earlier", std::nullopt, std::nullopt, "@/home",
       {{"@/home/.config/user-dirs.dirs",
         "XDG_DOWNLOAD_DIR=\"@/first\"\nXDG_DOWNLOAD_DIR=\"@/second\"\n"}},
       "@/second"},
      {"no file", std::nullopt, std::nullopt, "@/home", {}, "@/home/Downloads"},
      {"file without HOME", std::nullopt, "@/cfg", std::nullopt,
       {{"@/cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"@/abs\"\n"}}, "@/abs"},
      {"$HOME entry without HOME", std::nullopt, "@/cfg", std::nullopt,
       {{"@/cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n"}}, std::nullopt},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the root for each case, so a user-dirs.dirs from an earlier case cannot be found by
    // a later one.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : c.files) write_file(at_root(path), at_root(content));
    const auto rooted = [&](const std::optional<std::string>& v) {
      return v ? std::optional(at_root(*v)) : std::nullopt;
    };
    set_env("XDG_DOWNLOAD_DIR", rooted(c.download_dir));
    set_env("XDG_CONFIG_HOME", rooted(c.config_home));
    set_env("HOME", rooted(c.home));

    const auto expected = rooted(c.expected);
    EXPECT_EQ(bk::files::support_folder(), expected);
    // The support file exists as a name only if there is a folder for it; otherwise both functions
    // return nullopt.
    EXPECT_EQ(bk::files::support_file(),
              expected ? std::optional(*expected + "/bkv5_support.txt") : std::nullopt);
  }
}

// A name is judged after its "." and ".." parts are resolved: sub/../a.json becomes a.json and is
// accepted, while a/../../x becomes ../x and is refused. Two dots count only as a whole part, so
// a..b and ... are ordinary names. Names that resolve to the folder itself, such as a/.., are
// refused too, as are empty and absolute names and those with a zero byte.
TEST_F(FilesTest, ContainedPathKeepsNamesInsideFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;  // relative to the folder
  };
  const std::vector<Case> cases = {
      {"a.json", "a.json"},
      {"sub/a.json", "sub/a.json"},
      {"a..b", "a..b"},
      {"...", "..."},
      {"./a.json", "a.json"},
      {"sub/../a.json", "a.json"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"./", std::nullopt},
      {std::string("a\0b.json", 8), std::nullopt},
  };
  // The test does not create this folder, so the accepted names do not depend on files being
  // there.
  const fs::path folder = "/data/shots";
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    const auto result = contained_path(folder, c.name);
    if (c.expected) {
      EXPECT_EQ(result, folder / *c.expected);
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
}

}  // namespace
