// The bkagent program as a user starts it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "child_process.h"
#include "head_emulator.h"
#include "isolated_network.h"
#include "tcp_client.h"
#include "temp_dir.h"

namespace {

using bk::test::ChildProcess;
using bk::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the bkagent program as a child process and judges it from outside, by its exit status, its
// two output streams, its log file and the ports it serves. Runs that are meant to keep going
// follow one pattern: wait until the output shows a word such as "ready", act on the agent, then
// send a signal and expect exit status 0. The fixture lends temporary folders for the home
// directory and the captured output, while most long runs get a data folder of their own. Ports
// 11711 and 11772 are fixed, so the tests need a network of their own.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
  // Points both variables below home_, so that a run without --data puts its files in the
  // temporary folder and not in the home of whoever runs the tests.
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
  // Each case is a run of its own, so --help starts three times, once for each option its text has
  // to mention. The text must come on standard output with status 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ChildProcess agent(BKAGENT_PROGRAM, {c.arg}, out_.path(), env());
    ASSERT_EQ(agent.wait_for(10s), 0);
    EXPECT_NE(agent.out().find(c.expected), std::string::npos) << agent.out();
  }
}

TEST_F(Daemon, RejectsBadFlags) {
  // In order: a prefix without digits, digits with trailing letters, a negative number, and 2^32,
  // one more than 32 bits can hold.
  for (const char* flags : {"0x", "12abc", "-1", "0x100000000"}) {
    SCOPED_TRACE(flags);
    ChildProcess agent(BKAGENT_PROGRAM, {"--flags", flags}, out_.path(), env());
    const auto status = agent.wait_for(10s);
    // An agent that accepted the value would keep running and leave no status, so this has to stop
    // the test before the status is dereferenced below.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(agent.err().find("--flags"), std::string::npos) << agent.err();
  }
}

// Every command line the program cannot use ends with the usage status, 64, apart from
// the statuses of a run that failed.
TEST_F(Daemon, UsageErrorsExitWith64) {
  // A value that does not parse, an unknown option, a --demo value that is refused, and an option
  // whose value is absent.
  const std::vector<std::vector<std::string>> cases{
      {"--flags", "0x"}, {"--no-such-option"}, {"--demo", "v9"}, {"--data"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ChildProcess agent(BKAGENT_PROGRAM, args, out_.path(), env());
    // The status is optional: a run that has not ended within the 10 seconds compares unequal to
    // 64 and fails here too.
    EXPECT_EQ(agent.wait_for(10s), 64) << agent.err();
    EXPECT_FALSE(agent.err().empty());
  }
}

TEST_F(Daemon, FolderWithoutMainPageIsNamedAtStart) {
  TempDir data;
  TempDir empty_ui;
  ChildProcess agent(BKAGENT_PROGRAM,
                     {"--data", data.path().string(), "--flags", "0x500", "--ui", empty_ui.path().string()},
                     out_.path(), env());
  // The missing page is a warning, not a reason to stop: the agent must still become ready, and
  // only then is its error output searched.
  ASSERT_TRUE(agent.wait_for_output("ready", 10s)) << agent.err();
  EXPECT_NE(agent.err().find("no main.html in " + empty_ui.path().string()), std::string::npos)
      << agent.err();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for(10s), 0);
}

// A silent device on a searched port keeps a head search busy for many seconds: the page
// must answer meanwhile, and the terminal says a search runs.
TEST_F(Daemon, StartUpSearchRunsOnceThePageIsServed) {
  // Held by pointer so that the test can take the device away in the middle of the search, further
  // down.
  auto silent = std::make_unique<bk::test::HeadEmulator>("silent");
  ASSERT_TRUE(silent->started());
  TempDir data;
  TempDir ui;
  bk::test::write_file(ui / "main.html", "<!doctype html><title>console</title>");
  ChildProcess agent(BKAGENT_PROGRAM,
                     {"--data", data.path().string(), "--flags", "0x500", "--ui", ui.path().string(),
                      "--scan", "--only-extra-ports", "--port", silent->device()},
                     out_.path(), env());
  ASSERT_TRUE(agent.wait_for_output("searching for simulator heads", 10s)) << agent.out();
  // Compares positions in the output. If "ready" were absent, find would give npos, the largest
  // value, and the comparison would fail as it should.
  EXPECT_LT(agent.out().find("ready"), agent.out().find("searching"));
  // The search is under way: the silent head has been spoken to.
  for (int i = 0; i < 500 && silent->received().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows 500 rounds of 10 ms, about 5 seconds, for the first byte to reach the
  // device.
  ASSERT_FALSE(silent->received().empty()) << "the search never probed the port";
  bk::test::TcpClient browser(11711);
  ASSERT_TRUE(browser.send("GET /main.html HTTP/1.0\r\n\r\n"));
  // The 12 bytes are "HTTP/1.0 200" or the same with another version; dropping the first 8 leaves
  // " 200", so the version does not matter.
  EXPECT_EQ(browser.read_bytes(12).substr(8), " 200");
  // The log is read after the page has answered. If it holds no search result even now, the answer
  // came while the search was still running.
  const std::string log = bk::test::read_file(data / "bkagent.log");
  EXPECT_EQ(log.find("simulators found"), std::string::npos) << "the search had ended already";
  silent.reset();  // its port goes, and the search with it
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for(30s), 0);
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
    EXPECT_NE(log.find("[DEBUG] lib::host: Flags: 702\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Event loop closed"), std::string::npos) << log;
  }
}

TEST_F(Daemon, DefaultDataFolderFollowsXdgDataHome) {
  ChildProcess agent(BKAGENT_PROGRAM, {"--flags", "0x700"}, out_.path(), env());
  ASSERT_TRUE(agent.wait_for_output("ready", 10s)) << agent.err();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_for(10s), 0);
  // No --data was given, so the agent adds brask/bkv5 to XDG_DATA_HOME, which env() sets to the
  // data folder below home_.
  EXPECT_TRUE(std::filesystem::exists(home_ / "data/brask/bkv5/bkagent.log"));
}

TEST_F(Daemon, BusyPortStopsStartWithItsNameAndReason) {
  struct Case {
    std::uint16_t port;
    const char* flags;
    // The exit status tells which server could not start: 1 for port 11711, 2 for port 11772. The
    // flags of each case make the agent open the port in question.
    int status;
  } cases[] = {{11711, "0x400", 1}, {11772, "0x600", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Another program holds the port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    // As the agent binds: a connection of an earlier test still in TIME_WAIT does not count.
    const int reuse = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Zeroed, the address stays INADDR_ANY: the port is taken on every local IPv4 address, so the
    // agent collides whichever one it binds.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Needed besides bind: on Linux two sockets that both set SO_REUSEADDR may share a port as
    // long as neither listens.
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

// The README's walk-through on the demo head: every step it names shows.
TEST_F(Daemon, DemoShowsTheWholeWalkThrough) {
  bk::test::AgentSession session("0x600", {"--demo", "--only-extra-ports"});
  ASSERT_TRUE(session.started());
  auto& client = session.client();
  // The start-up search runs once the servers are up; a listing waits for it.
  ASSERT_TRUE(client.send(R"({"cmd":"simulators","search":"false"})"));
  // Waits for a listing with exactly one head, passing over an empty one sent before the start-up
  // search has found the demo head.
  const auto listed = client.wait_for([](const json& v) {
    return v.value("response", "") == "simulators" && v["simulators"].size() == 1;
  }, 30s);
  ASSERT_TRUE(listed.has_value()) << session.agent().log();
  EXPECT_EQ((*listed)["simulators"][0]["serial"], "BK1");

  ASSERT_TRUE(client.send(R"({"cmd":"simconnect","sim":"BK1"})"));
  const auto ready = client.wait_for([](const json& v) {
    // The emptiness check must come before the index, since a listing without heads has no element
    // 0 to read.
    return v.value("response", "") == "simulators" && !v["simulators"].empty() &&
           v["simulators"][0].value("state", 0) == 4;
  }, 30s);
  ASSERT_TRUE(ready.has_value()) << "the demo head never became ready";
  ASSERT_TRUE(client.send(
      R"({"cmd":"simprime","sim":"BK1","points":[{"x":8000,"y":7000},{"x":9000,"y":7500}]})"));
  ASSERT_TRUE(client.send(R"({"cmd":"simlaunch","sim":"BK1"})"));
  // The steps are awaited in the order a launch goes through them, with up to 10 seconds for each.
  for (const char* step : {"launching", "launched", "landed"}) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(client.wait_for_response(step, 10s).has_value());
  }
}

// The demo head reads nothing from the agent's terminal ("quit" typed there once unplugged
// it), and a head that dies is reaped at once and reported.
TEST_F(Daemon, DemoHeadIgnoresTheTerminalAndIsReapedWhenItDies) {
  TempDir data;
  bk::test::write_file(out_ / "typed.txt", "quit\n");
  ChildProcess agent(BKAGENT_PROGRAM,
                     {"--data", data.path().string(), "--flags", "0x700", "--demo", "--only-extra-ports"},
                     out_.path(), env(), out_ / "typed.txt");
  ASSERT_TRUE(agent.wait_for_output("searching", 10s)) << agent.err();
  const std::string children =
      bk::test::read_file("/proc/" + std::to_string(agent.pid()) + "/task/" +
                          std::to_string(agent.pid()) + "/children");
  const pid_t head = static_cast<pid_t>(std::atoi(children.c_str()));
  ASSERT_GT(head, 0) << children;
  const std::string head_proc = "/proc/" + std::to_string(head);
  EXPECT_EQ(std::filesystem::read_symlink(head_proc + "/fd/0"), "/dev/null");
  // The typed line was there from the start: a head reading it would have quit in its
  // first round, before it answered the search's identification request.
  const auto log = data / "bkagent.log";
  bool answered = false;
  for (int i = 0; i < 1000 && !answered; ++i) {
    answered = bk::test::read_file(log).find("decode_device_query") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answered) << "the demo head never answered the search";
  EXPECT_TRUE(std::filesystem::exists(head_proc)) << "the demo head ended";

  ASSERT_EQ(kill(head, SIGKILL), 0);
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = !std::filesystem::exists(head_proc);
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "left defunct";
  // The agent says so once it has reaped the head, which may be after /proc lets it go.
  bool told = false;
  for (int i = 0; i < 500 && !told; ++i) {
    told = agent.err().find("demo head (bkheadsim) stopped: signal 9") != std::string::npos;
    if (!told) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(told) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for(10s), 0);
}

}  // namespace
