// Finding the earlier version's folder, and reading its Windows-1252 text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "document/migration_folder.h"
#include "document/windows1252.h"
#include "temp_dir.h"

namespace bk::migration {
namespace {

namespace fs = std::filesystem;

// The drive and a leading "ProgramData" in any case are dropped, backslashes become separators,
// and the rest is placed under program_data: "c:\programdata\Brask" gives program_data/Brask. Even
// "/etc" lands inside it. A path with ".." is refused, and so is one with nothing left, such as
// "C:\".
TEST(MigrationFolder, WindowsPathsAreMappedIntoTheProgramDataFolder) {
  const fs::path program_data = "/data/wine/drive_c/ProgramData";
  struct Case {
    const char* text;
    std::optional<fs::path> folder;
  } cases[] = {
      {"C:\\ProgramData\\Brask\\V4Data\r\n", program_data / "Brask/V4Data"},
      {"  d:\\Brask Data\\V4  ", program_data / "Brask Data/V4"},
      {"c:\\programdata\\Brask", program_data / "Brask"},
      {"\\\\Brask\\V4", program_data / "Brask/V4"},
      {"Brask/V4\n", program_data / "Brask/V4"},
      {"/etc", program_data / "etc"},
      {"C:\\ProgramData\\..\\..\\etc", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:\\ProgramData", std::nullopt},
      {" \r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mapped_windows_folder(program_data, c.text), c.folder);
  }
}

TEST(MigrationFolder, ConfigurationFirstThenThePointerFileThenTheDefault) {
  test::TempDir root;
  const fs::path program_data = root / "ProgramData";
  const std::string base = program_data.string();
  EXPECT_EQ(named_folder("/configured", base), fs::path("/configured"));
  EXPECT_EQ(named_folder(std::nullopt, base), std::nullopt);  // no pointer file yet
  EXPECT_EQ(named_folder(std::nullopt, std::nullopt), std::nullopt);

  test::write_file(program_data / "Brask/brask.ini", "C:\\ProgramData\\Brask\\V4Data\r\n");
  // The pointer file's text is mapped as in the test above. The V4Data folder is not created here,
  // so named_folder() returns a name without requiring that it exists.
  EXPECT_EQ(named_folder(std::nullopt, base), program_data / "Brask/V4Data");
  EXPECT_EQ(named_folder("/configured", base), fs::path("/configured"));

  EXPECT_EQ(configured_folder(nlohmann::json{{"v4data", "/old"}}), "/old");
  // Only a non-empty string counts as configured. An empty one, a number, a missing key, an array
  // and null all give no value, so the next source is tried.
  for (const char* config : {R"({"v4data":""})", R"({"v4data":5})", R"({})", R"([1])", "null"}) {
    SCOPED_TRACE(config);
    EXPECT_EQ(configured_folder(nlohmann::json::parse(config)), std::nullopt);
  }

  ::setenv("ProgramData", base.c_str(), 1);
  EXPECT_EQ(program_data_variable(), base);
  EXPECT_EQ(locate_folder(std::nullopt), program_data / "Brask/V4Data");
  ::unsetenv("ProgramData");
  // With neither a configured folder nor the ProgramData variable, the built-in default is what
  // remains.
  EXPECT_EQ(locate_folder(std::nullopt), fs::path(kDefaultFolder));
}

// The text is taken as UTF-8 if it is valid and as Windows-1252 otherwise. "Zo\xEB" ends in an
// unfinished sequence, so it is not UTF-8 and 0xEB is read as ë.
TEST(Windows1252, TextThatIsNotUtf8IsReadInTheEarlierVersionsCodePage) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"Zo\xEB", "Zoë"},
      {"\x80 \x8A\x9F \xFF", "€ ŠŸ ÿ"},
      {"\x81", "\xEF\xBF\xBD"},  // undefined in the code page
      {"Zoë Łukasiewicz", "Zoë Łukasiewicz"},  // already UTF-8: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(document::utf8_or_windows1252(c.bytes), c.text);
  }
  // The way back loses what the code page lacks: Ł and the invalid byte 0xFF each become one "?".
  EXPECT_EQ(document::utf8_to_windows1252("Zoë €Ł\xFF"), "Zo\xEB \x80?\?");
}

}  // namespace
}  // namespace bk::migration
