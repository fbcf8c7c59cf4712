// The desktop shell as a user meets it, on a virtual X display (Xvfb): bkshell starts
// the agent, its window loads a test page the agent serves, and the page talks to the
// agent through the shell's bridge and reports each step to the shell's log.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "isolated_network.h"
#include "temp_dir.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bk::test::ChildProcess;

constexpr auto kStepTimeout = 60s;  // WebKit's first start on a busy machine is slow

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// A virtual X server on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay(const std::string& program, const std::vector<std::string>& screens,
                 const fs::path& dir) {
    std::vector<std::string> args{"-displayfd", "1", "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), screens.begin(), screens.end());
    server_ = std::make_unique<ChildProcess>(program, args, dir);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = server_->out();
      if (out.find('\n') != std::string::npos) {
        name_ = ":" + out.substr(0, out.find('\n'));
        return;
      }
      if (server_->wait_for(0ms)) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  const std::string& name() const { return name_; }  // empty when the server did not start
  std::string log() const { return server_->err(); }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    xvfb_ = find_program("Xvfb");
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    for (const char* folder : {"home", "run", "data", "xvfb", "shell"}) fs::create_directories(temp_ / folder);
    fs::permissions(temp_ / "run", fs::perms::owner_all);
  }

  void start_display(const std::vector<std::string>& screens) {
    display_ = std::make_unique<VirtualDisplay>(*xvfb_, screens, temp_ / "xvfb");
    ASSERT_FALSE(display_->name().empty()) << display_->log();
  }

  void start_shell(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--ui", std::string(BK_FIXTURES_DIR) + "/shell",
                               "--data", (temp_ / "data").string()});
    shell_ = std::make_unique<ChildProcess>(
        BKSHELL_PROGRAM, args, temp_ / "shell",
        std::vector<std::string>{
            "DISPLAY=" + display_->name(), "GDK_BACKEND=x11", "HOME=" + (temp_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (temp_ / "run").string(),
            "XDG_CONFIG_HOME=" + (temp_ / "home/.config").string(),
            "XDG_CACHE_HOME=" + (temp_ / "home/.cache").string(),
            "XDG_DATA_HOME=" + (temp_ / "home/.local/share").string(),
            // No session bus and no sound server: the shell runs as a single instance
            // without a microphone.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp_ / "no-bus").string(),
            "PULSE_SERVER=unix:" + (temp_ / "no-pulse").string(), "NO_AT_BRIDGE=1"});
  }

  // Waits for a log line of the shell; the step's name and the log on failure.
  ::testing::AssertionResult logged(const std::string& text) {
    if (shell_->wait_for_error_output(text, kStepTimeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in the shell's log:\n" << shell_->err();
  }

  std::optional<std::smatch> logged_match(const std::regex& pattern, std::string& log) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      log = shell_->err();
      std::smatch match;
      if (std::regex_search(log, match, pattern)) return match;
      if (shell_->wait_for(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // A picture of the display for a person to look at, when BK_SHELL_SCREENSHOT names a file.
  void screenshot() {
    const char* file = std::getenv("BK_SHELL_SCREENSHOT");
    const auto import = find_program("import");
    if (file == nullptr || !import) return;
    ChildProcess shot(*import, {"-display", display_->name(), "-window", "root", file}, temp_ / "xvfb");
    EXPECT_EQ(shot.wait_for(30s), 0) << shot.err();
  }

  bk::test::TempDir temp_;
  std::optional<std::string> xvfb_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<ChildProcess> shell_;
};

TEST_F(ShellWindow, PageTalksToTheAgentThroughTheBridgeAndClosesWhenAsked) {
  start_display({"-screen", "0", "1600x1000x24"});
  start_shell();

  std::string log;
  const auto hello = logged_match(std::regex(R"(platformHelper command: !test hello id (\d+) flags (\d+))"), log);
  ASSERT_TRUE(hello) << log;
  const std::uint32_t page_connection = std::stoul((*hello)[1]);
  EXPECT_GE(page_connection, 100u);
  EXPECT_EQ((*hello)[2], "2") << "one display: the shell flag only";
  ASSERT_TRUE(logged("platformHelper command: !test info reply"));
  // A text with an apostrophe, a backslash and a line feed came back unchanged.
  ASSERT_TRUE(logged("platformHelper command: !test tx intact"));
  const auto frame = logged_match(std::regex(R"(!test frame (-?\d+) (-?\d+) 1280 800)"), log);
  EXPECT_TRUE(frame) << log;
  EXPECT_TRUE(logged("setClientWindow [main]: window._screenX="));
  // No sound server: arming fails and the page is never told it has a microphone.
  EXPECT_TRUE(logged("platformHelper command: !test microphone asked"));
  EXPECT_TRUE(logged("failed to initialize"));
  EXPECT_EQ(shell_->err().find("!test microphone permission"), std::string::npos);
  // One display: the page's request for a projection window changes nothing.
  EXPECT_TRUE(logged("Number of screens: 1"));
  EXPECT_EQ(shell_->err().find("Agent URL:"), std::string::npos);
  EXPECT_TRUE(fs::exists(temp_ / "data" / "bkagent.log")) << "the agent did not use --data";
  screenshot();

  // Another client of the agent closes the page's window: the shell ends with it.
  auto client = bk::test::WsClient::connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(nlohmann::json{{"cmd", "close"}, {"connection", page_connection}}.dump()));
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

TEST_F(ShellWindow, AgentThatCannotStartIsReportedToThePage) {
  // The agent's HTTP port is taken, so its start fails; the page comes from a file.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  // An earlier case's agent may leave the port in TIME_WAIT.
  const int reuse = 1;
  ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(11711);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  start_display({"-screen", "0", "1280x800x24"});
  start_shell({"--url", "file://" + std::string(BK_FIXTURES_DIR) + "/shell/full.html"});
  EXPECT_TRUE(logged("!test internal error Internal error 1: Error connecting to internal agent - please report"));
  EXPECT_EQ(shell_->err().find("!test hello"), std::string::npos);

  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  close(blocker);
}

TEST_F(ShellWindow, PageThatIsNotUpYetIsLoadedOnceItsServerStarts) {
  // The page's server comes up only after the shell has failed to reach it: the shell
  // keeps asking every second until the page is there and talks to the agent.
  const std::string port = "47311";
  start_display({"-screen", "0", "1280x800x24"});
  start_shell({"--url", "http://127.0.0.1:" + port + "/full.html"});
  ASSERT_TRUE(logged("Page load failed: http://127.0.0.1:" + port + "/full.html"));
  const auto python = find_program("python3");
  ASSERT_TRUE(python);
  ChildProcess server(*python, {"-m", "http.server", port, "--bind", "127.0.0.1", "--directory",
                                std::string(BK_FIXTURES_DIR) + "/shell"},
                      temp_ / "shell");
  EXPECT_TRUE(logged("platformHelper command: !test hello id"));
  EXPECT_TRUE(logged("platformHelper command: !test info reply"));
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

}  // namespace
