// Running a program with an argument vector and a bounded wait: its exit status decides
// success, and a program that outlives the limit is killed and reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "isolated_network.h"
#include "platform/program_run.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::platform::run_and_wait;
using namespace std::chrono_literals;

class RunAndWait : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = folder_ / name;
    bk::test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  bk::test::TempDir folder_;
};

TEST_F(RunAndWait, ExitStatusDecides) {
  const fs::path echo = folder_ / "args.txt";
  const auto ok = run_and_wait(
      script("ok", "printf '%s|' \"$@\" > '" + echo.string() + "'\n"), {"a b", "$HOME;x"}, 10s);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(bk::test::read_file(echo), "a b|$HOME;x|");

  const auto failed = run_and_wait(script("fails", "exit 3\n"), {}, 10s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "exit status 3");

  const auto missing = run_and_wait(folder_ / "no-such-program", {}, 10s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(RunAndWait, ProgramGetsNoneOfTheCallersOtherDescriptors) {
  // A socket as the agent's acceptors open theirs: without close-on-exec.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 3);
  const auto result = run_and_wait(
      script("fds", "[ -e /proc/$$/fd/2 ] && [ ! -e /proc/$$/fd/" + std::to_string(socket) + " ]\n"), {}, 10s);
  EXPECT_TRUE(result.has_value()) << "the child had descriptor " << socket << ": " << result.error();
  ::close(socket);
}

TEST_F(RunAndWait, ProgramPastTheLimitIsKilledAndReaped) {
  const fs::path pid_file = folder_ / "pid";
  const auto result = run_and_wait(
      script("sleeper", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n"), {}, 1s);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("killed"), std::string::npos) << result.error();
  const std::string pid_text = bk::test::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  // Reaped: not even a zombie is left under that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
