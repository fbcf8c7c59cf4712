// The log line format and the file logger.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "temp_dir.h"

namespace bk {
namespace {

using namespace std::chrono;

// The module is printed at Debug level and left out at the other three, though format_line() is
// given it each time.
TEST(LogLine, TimeLevelAndModuleOnDebugOnly) {
  // 2026-12-14 14:03:27.512 UTC
  const sys_days day = year{2026} / December / 14;
  // The time is built from a UTC day plus offsets, so the expected text does not depend on the
  // machine's time zone.
  const auto when = day + hours(14) + minutes(3) + seconds(27) + milliseconds(512);
  struct Case {
    log::Level level;
    const char* line;
  } cases[] = {
      {log::Level::Error, "14:03:27.512 [ERROR] text"},
      {log::Level::Warn, "14:03:27.512 [WARN] text"},
      {log::Level::Info, "14:03:27.512 [INFO] text"},
      {log::Level::Debug, "14:03:27.512 [DEBUG] process::event_loop: text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(log::format_line(when, c.level, "process::event_loop", "text"), c.line);
  }
  // Midnight and single digits are zero-padded.
  EXPECT_EQ(log::format_line(sys_days(day) + milliseconds(7), log::Level::Info, "m", "x"),
            "00:00:00.007 [INFO] x");
}

TEST(LogFile, TruncatedAtInstallAndOneLinePerRecord) {
  test::TempDir dir;
  const auto path = dir / "bkagent.log";
  test::write_file(path, "stale line from an earlier run\n");
  // An empty string means success; otherwise the result describes the failure. The old text was
  // written before this call, so its absence below shows that installing truncates the file.
  ASSERT_EQ(log::install_file_logger(path), "");
  // The keys go in as b, a and are expected as a, b, because nlohmann::json keeps object keys
  // sorted.
  log::debug("server", "value {}", nlohmann::json{{"b", 1}, {"a", 2}});
  log::warn("server", "careful");
  log::uninstall();
  log::info("server", "dropped after uninstall");

  const std::string text = test::read_file(path);
  EXPECT_EQ(text.find("stale"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  const auto first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The time stamp differs on each run, so its 12 characters, as in "14:03:27.512", are skipped.
  // The second line starts at first + 1, which puts its text after the stamp at first + 13.
  // Comparing through to the end of the file also proves that no third line follows.
  EXPECT_EQ(text.substr(12, first - 12), " [DEBUG] server: value {\"a\":2,\"b\":1}");
  EXPECT_EQ(text.substr(first + 13), " [WARN] careful\n");
}

TEST(LogFile, LongTextsAreCutWithTheirFullSize) {
  test::TempDir dir;
  const auto path = dir / "bkagent.log";
  ASSERT_EQ(log::install_file_logger(path), "");
  // A two-megabyte command, and a text whose cut would fall inside a two-byte character.
  const std::string command = "{\"cmd\":\"saveas\",\"data\":\"" + std::string(2 << 20, 'x') + "\"}";
  log::info("m", "Command {}", command);
  // The text has 4095 + 2 + 4 = 4101 bytes. A cut at 4096 would keep half of the two-byte
  // character, so the cut moves back to 4095.
  log::write(log::Level::Info, "m", std::string(4095, 'a') + "\xc3\xa9tail");
  log::info("m", "short {}", 1);
  log::uninstall();

  const std::string text = test::read_file(path);
  std::vector<std::string> lines;
  // Only text ended by a newline is collected, so a record without its line end would make the
  // count below fail.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix_end = "[INFO] ";
  // Drops the time stamp and level, so positions in the result count from the start of the
  // message.
  const auto body = [&](const std::string& line) { return line.substr(line.find(prefix_end) + prefix_end.size()); };
  const std::string first = body(lines[0]);
  EXPECT_TRUE(first.starts_with("Command {\"cmd\":\"saveas\""));
  // "Command " adds 8 bytes to the size of the command. Finding the marker at 4096 shows that
  // exactly 4096 bytes of the message were kept before it.
  EXPECT_EQ(first.find(" ... (cut, " + std::to_string(command.size() + 8) + " bytes in all)"), 4096u);
  const std::string second = body(lines[1]);
  EXPECT_EQ(second, std::string(4095, 'a') + " ... (cut, 4101 bytes in all)");
  EXPECT_EQ(body(lines[2]), "short 1");
}

TEST(LogFile, UnwritablePathIsReportedNotFatal) {
  test::TempDir dir;
  test::write_file(dir / "file", "a file where a folder should be");
  // A logger left installed by earlier code would make enabled() true, so the test starts from
  // none.
  log::uninstall();
  // A regular file stands where the path needs a folder, so opening fails for every user, which a
  // permission bit would not ensure for root.
  EXPECT_NE(log::install_file_logger(dir / "file" / "bkagent.log"), "");
  EXPECT_FALSE(log::enabled());
  log::debug("m", "no logger, no crash");
}

}  // namespace
}  // namespace bk
