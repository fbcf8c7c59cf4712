// The bkagent program as a user starts it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace {

using bk::test::ChildProcess;
using bk::test::TempDir;
using namespace std::chrono_literals;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string()};
  }
  TempDir home_;
  TempDir out_;
};

TEST_F(Daemon, HelpAndVersionPrintToStandardOutput) {
  struct Case {
    const char* arg;
    const char* expected;
  } cases[] = {{"--help", "--ui"}, {"--help", "--flags"}, {"--help", "--scan"}, {"--version", "bkagent "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ChildProcess agent(BKAGENT_PROGRAM, {c.arg}, out_.path(), env());
    ASSERT_EQ(agent.wait_for(10s), 0);
    EXPECT_NE(agent.out().find(c.expected), std::string::npos) << agent.out();
  }
}

TEST_F(Daemon, RejectsBadFlags) {
  for (const char* flags : {"0x", "12abc", "-1", "0x100000000"}) {
    SCOPED_TRACE(flags);
    ChildProcess agent(BKAGENT_PROGRAM, {"--flags", flags}, out_.path(), env());
    const auto status = agent.wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(agent.err().find("--flags"), std::string::npos) << agent.err();
  }
}

TEST_F(Daemon, RunsUntilTerminatedAndLogsToItsDataFolder) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal);
    TempDir data;
    ChildProcess agent(BKAGENT_PROGRAM, {"--data", data.path().string(), "--flags", "0x702"},
                       out_.path(), env());
    ASSERT_TRUE(agent.wait_for_output("ready", 10s)) << agent.out() << agent.err();
    EXPECT_NE(agent.out().find(data.path().string()), std::string::npos) << agent.out();
    agent.signal(stop_signal);
    ASSERT_EQ(agent.wait_for(10s), 0);
    const std::string log = bk::test::read_file(data / "bkagent.log");
    EXPECT_NE(log.find("[DEBUG] lib: Flags: 702\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Event loop closed"), std::string::npos) << log;
  }
}

TEST_F(Daemon, DefaultDataFolderFollowsXdgDataHome) {
  ChildProcess agent(BKAGENT_PROGRAM, {"--flags", "0x700"}, out_.path(), env());
  ASSERT_TRUE(agent.wait_for_output("ready", 10s)) << agent.err();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_for(10s), 0);
  EXPECT_TRUE(std::filesystem::exists(home_ / "data/brask/bkv5/bkagent.log"));
}

TEST_F(Daemon, BusyPortStopsStartWithItsNameAndReason) {
  struct Case {
    std::uint16_t port;
    const char* flags;
    int status;
  } cases[] = {{11711, "0x400", 1}, {11772, "0x600", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Another program holds the port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    TempDir data;
    ChildProcess agent(BKAGENT_PROGRAM, {"--data", data.path().string(), "--flags", c.flags},
                       out_.path(), env());
    EXPECT_EQ(agent.wait_for(10s), c.status);
    EXPECT_NE(agent.err().find("port " + std::to_string(c.port)), std::string::npos) << agent.err();
    EXPECT_NE(agent.err().find("in use"), std::string::npos) << agent.err();
    EXPECT_EQ(agent.out().find("ready"), std::string::npos);
    close(holder);
  }
}

}  // namespace
