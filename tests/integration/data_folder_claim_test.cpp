// The bkagent program's claim on its data folder and its start-up line: one agent per
// folder, a folder it cannot use refused at once, and only listening servers named.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace {

using bk::test::ChildProcess;
using bk::test::TempDir;
using namespace std::chrono_literals;

constexpr int kFolderInUse = 4;
constexpr int kFolderUnusable = 5;

class DataFolderClaim : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string()};
  }
  TempDir home_;
  TempDir out_;
  TempDir out2_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The second agent stops before it truncates the first one's log, and names the first.
TEST_F(DataFolderClaim, SecondAgentOnTheFolderStopsAndNamesTheHolder) {
  TempDir data;
  ChildProcess first(BKAGENT_PROGRAM, {"--data", data.path().string(), "--flags", "0x700"},
                     out_.path(), env());
  ASSERT_TRUE(first.wait_for_output("ready", 10s)) << first.err();
  const std::string log_before = bk::test::read_file(data / "bkagent.log");
  ASSERT_FALSE(log_before.empty());

  ChildProcess second(BKAGENT_PROGRAM, {"--data", data.path().string(), "--flags", "0x700"},
                      out2_.path(), env());
  EXPECT_EQ(second.wait_for(10s), kFolderInUse) << second.err();
  EXPECT_TRUE(has(second.err(), "in use by process " + std::to_string(first.pid()))) << second.err();
  EXPECT_TRUE(has(second.err(), data.path().string())) << second.err();
  EXPECT_FALSE(has(second.out(), "ready")) << second.out();
  EXPECT_EQ(bk::test::read_file(data / "bkagent.log").substr(0, log_before.size()), log_before);

  // Once the first has gone the folder is free again.
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_for(10s), 0);
  TempDir out3;
  ChildProcess third(BKAGENT_PROGRAM, {"--data", data.path().string(), "--flags", "0x700"},
                     out3.path(), env());
  EXPECT_TRUE(third.wait_for_output("ready", 10s)) << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_for(10s), 0);
}

// Run as an unprivileged user, as people run it: a folder it cannot create or write is
// refused with its path and the reason, before anything runs.
TEST_F(DataFolderClaim, FolderTheUserCannotWriteIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as user nobody";
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const auto read_only = base / "read-only";
  std::filesystem::create_directory(read_only);
  ASSERT_EQ(chmod(read_only.c_str(), 0555), 0);
  bk::test::write_file(base / "file", "a file where a folder should be");
  struct Case {
    std::string folder;
    const char* reason;
  } cases[] = {
      {"/root/x", "Permission denied"},
      {read_only.string(), "Permission denied"},
      {(base / "file" / "data").string(), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ChildProcess agent("/usr/bin/setpriv",
                       {"--reuid=nobody", "--regid=nogroup", "--clear-groups", BKAGENT_PROGRAM,
                        "--data", c.folder, "--flags", "0x700"},
                       out_.path(), env());
    EXPECT_EQ(agent.wait_for(10s), kFolderUnusable) << agent.err();
    EXPECT_TRUE(has(agent.err(), "cannot use the data folder " + c.folder + ": ")) << agent.err();
    EXPECT_TRUE(has(agent.err(), c.reason)) << agent.err();
    EXPECT_FALSE(has(agent.out(), "ready")) << agent.out();
  }
}

// The start-up line names the servers that listen and no other; one that could not start
// is named with its reason.
TEST_F(DataFolderClaim, StartUpLineNamesOnlyListeningServers) {
  // Another program holds the TCP command port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(11773);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  struct Case {
    const char* flags;
    std::vector<std::string> named;
    std::vector<std::string> absent;
  } cases[] = {
      {"0x0",
       {"ready: http://localhost:11711/  WebSocket ws://localhost:11772  discovery UDP 11717\n",
        "not started: TCP 11773: ", "Address already in use"},
       {"TCP 11773  "}},
      {"0x400", {"ready: http://localhost:11711/  WebSocket ws://localhost:11772\n"}, {"TCP", "discovery"}},
      {"0x700", {"ready: no servers\n"}, {"11711", "11772", "TCP", "discovery", "not started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    TempDir data;
    TempDir out;
    ChildProcess agent(BKAGENT_PROGRAM, {"--data", data.path().string(), "--flags", c.flags},
                       out.path(), env());
    ASSERT_TRUE(agent.wait_for_output("data folder: ", 10s)) << agent.out() << agent.err();
    for (const auto& text : c.named) EXPECT_TRUE(has(agent.out(), text)) << agent.out();
    for (const auto& text : c.absent) EXPECT_FALSE(has(agent.out(), text)) << agent.out();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for(10s), 0);
  }
  close(holder);
}

}  // namespace
