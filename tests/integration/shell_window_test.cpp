// The desktop shell as a user meets it, on a virtual display (Xvfb, or headless sway where
// two monitors are needed): bkshell starts the agent, its window loads a test page the
// agent serves, and the page talks to the agent through the shell's bridge and reports
// each step to the shell's log.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifdef BK_SHELL_UMOCKDEV
#include <umockdev.h>
#endif

#include "agent_process.h"
#include "child_process.h"
#include "isolated_network.h"
#ifdef BK_SHELL_BLUEZ_MOCK
#include "mock_bluez.h"
#endif
#include "program_path.h"
#include "temp_dir.h"
#include "virtual_displays.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bk::test::ChildProcess;

constexpr auto kStepTimeout = 60s;  // WebKit's first start on a busy machine is slow

// Where the compositor shows a window: its output's name, its place and whether it fills
// the output; an empty output name when there is no such window.
struct ShownWindow {
  std::string output;
  nlohmann::json rect;
  int fullscreen_mode = 0;
};

// A socket of this process listening on port (every address unless loopback_only); -1
// when it could not be had. An earlier case's agent may leave the port in TIME_WAIT. Not
// inherited: the display server and the shell started later must not hold it too.
int listen_on(std::uint16_t port, bool loopback_only = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int reuse = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on 127.0.0.1:port.
bool port_open(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return open;
}

ShownWindow find_window(const nlohmann::json& node, const std::string& title, const std::string& output = {}) {
  if (!node.is_object()) return {};
  const std::string here = node.value("type", "") == "output" ? node.value("name", "") : output;
  if (node.value("type", "") == "con" && node.contains("name") && node["name"] == title)
    return {here, node.value("rect", nlohmann::json()), node.value("fullscreen_mode", 0)};
  for (const char* children : {"nodes", "floating_nodes"}) {
    for (const auto& child : node.value(children, nlohmann::json::array())) {
      if (auto found = find_window(child, title, here); !found.output.empty()) return found;
    }
  }
  return {};
}

// A private session bus holding a mock GNOME session manager (python-dbusmock), which the
// shell registers with; the session's logout is its QueryEndSession signal to the client.
// No service is activated on the bus, so the accessibility bus stays out.
class MockSessionManager {
 public:
  static constexpr const char* kClient = "/org/gnome/SessionManager/Client1";

  explicit MockSessionManager(const fs::path& dir) : dir_(dir) {
    const auto daemon = bk::test::find_program("dbus-daemon");
    gdbus_ = bk::test::find_program("gdbus");
    if (!daemon || !gdbus_ || !fs::exists("/usr/bin/python3")) return;
    fs::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    bk::test::write_file(dir_ / "bus.conf",
                         "<busconfig><type>session</type><listen>" + address_ +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>");
    daemon_ = std::make_unique<ChildProcess>(
        *daemon, std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"},
        dir_);
    if (!daemon_->wait_for_output("unix:", 10s)) return;
    mock_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "--session", "-l", (dir_ / "calls.log").string(),
                                 "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"},
        dir_, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
    // The mock's methods can be added once it owns its name.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !mock_->wait_for(0ms)) {
      if (call("/org/gnome/SessionManager", "org.freedesktop.DBus.Mock.AddMethod",
               {"", "RegisterClient", "ss", "o", std::string("ret = '") + kClient + "'"})) {
        started_ = call("/org/gnome/SessionManager", "org.freedesktop.DBus.Mock.AddObject",
                        {kClient, "org.gnome.SessionManager.ClientPrivate", "{}",
                         "[('EndSessionResponse', 'bs', '', '')]"});
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  bool started() const { return started_; }
  const std::string& address() const { return address_; }
  std::string log() const {
    return (daemon_ ? daemon_->err() : "") + (mock_ ? mock_->out() + mock_->err() : "no mock");
  }

  // Waits until the mock was called with text in its call log (e.g. a method's name).
  bool called(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      if (fs::exists(dir_ / "calls.log", error) &&
          bk::test::read_file(dir_ / "calls.log").find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The session is about to end: what a logout sends each registered client.
  bool query_end() {
    return call(kClient, "org.freedesktop.DBus.Mock.EmitSignal",
                {"org.gnome.SessionManager.ClientPrivate", "QueryEndSession", "u", "[<uint32 1>]"});
  }

 private:
  bool call(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> command{"call", "--address", address_, "--dest", "org.gnome.SessionManager",
                                     "--object-path", path, "--method", method};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess gdbus(*gdbus_, command, dir_);
    return gdbus.wait_for(20s) == 0;
  }

  fs::path dir_;
  std::optional<std::string> gdbus_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> mock_;
  bool started_ = false;
};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    for (const char* folder : {"home", "run", "data", "display", "shell"}) fs::create_directories(temp_ / folder);
    fs::permissions(temp_ / "run", fs::perms::owner_all);
#ifdef BK_SHELL_UMOCKDEV
    // Every case: the programs started from here see an empty fake USB bus.
    testbed_ = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run this program under umockdev-wrapper";
#endif
  }

  void TearDown() override {
    // The shell first: it reads the fake bus.
    shell_.reset();
#ifdef BK_SHELL_UMOCKDEV
    if (testbed_ != nullptr) g_object_unref(testbed_);
#endif
  }

  // Both leave display_ empty when the server is not installed (the case is skipped) or
  // did not start (it fails); the case then returns at once.
  void start_display(const std::vector<std::string>& screens) {
    const auto xvfb = bk::test::find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    auto display = std::make_unique<bk::test::XvfbDisplay>(*xvfb, screens, temp_ / "display");
    ASSERT_TRUE(display->started()) << display->log();
    display_ = std::move(display);
  }

  // Monitors side by side: GTK under Xvfb only ever sees one.
  void start_monitors(const std::vector<bk::test::HeadlessSway::Output>& outputs) {
    const auto sway = bk::test::find_program("sway");
    if (!sway) GTEST_SKIP() << "sway is not installed (scripts/setup installs it)";
    auto compositor = std::make_unique<bk::test::HeadlessSway>(*sway, outputs, temp_ / "run", temp_ / "display");
    ASSERT_TRUE(compositor->started()) << compositor->log();
    compositor_ = compositor.get();
    display_ = std::move(compositor);
  }

  // extra_env ("NAME=value") replaces the test environment's variable of that name.
  void start_shell(std::vector<std::string> args = {}, const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), {"--ui", std::string(BK_FIXTURES_DIR) + "/shell",
                               "--data", (temp_ / "data").string()});
    std::vector<std::string> env = display_->client_env();
    env.insert(env.end(), {
            "HOME=" + (temp_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (temp_ / "run").string(),
            "XDG_CONFIG_HOME=" + (temp_ / "home/.config").string(),
            "XDG_CACHE_HOME=" + (temp_ / "home/.cache").string(),
            "XDG_DATA_HOME=" + (temp_ / "home/.local/share").string(),
            // No session bus and no sound server: the shell runs as a single instance
            // without a microphone.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp_ / "no-bus").string(),
            "PULSE_SERVER=unix:" + (temp_ / "no-pulse").string(), "NO_AT_BRIDGE=1",
            // Nor a system bus: the page's Bluetooth search finds no BlueZ.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (temp_ / "no-system-bus").string()});
    for (const auto& extra : extra_env) {
      const auto name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
      env.push_back(extra);
    }
    shell_ = std::make_unique<ChildProcess>(BKSHELL_PROGRAM, args, temp_ / "shell", env);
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
    const auto import = bk::test::find_program("import");
    const auto* xvfb = dynamic_cast<const bk::test::XvfbDisplay*>(display_.get());
    if (file == nullptr || !import || xvfb == nullptr) return;
    // WebKit paints a moment after the page's scripts have run; taken at once, the picture
    // shows the empty window.
    std::this_thread::sleep_for(1s);
    ChildProcess shot(*import, {"-display", xvfb->name(), "-window", "root", file}, temp_ / "display");
    EXPECT_EQ(shot.wait_for(30s), 0) << shot.err();
  }

  static bool can_press_keys() { return bk::test::find_program("xdotool").has_value(); }

  // Presses key in the shell's main window as the user would; false (and what xdotool
  // said) when it is missing (scripts/setup installs it) or failed.
  bool press_key(const std::string& key) {
    const auto xdotool = bk::test::find_program("xdotool");
    if (!xdotool) return false;
    ChildProcess press(*xdotool, {"search", "--onlyvisible", "--name", "^bkshell$", "windowfocus", "--sync", "key", key},
                       temp_ / "display", display_->client_env());
    const bool pressed = press.wait_for(30s) == 0;
    if (!pressed) std::fprintf(stderr, "xdotool: %s %s\n", press.out().c_str(), press.err().c_str());
    return pressed;
  }

  // The failure page's text as WebKit shows it, from the shell's log.
  std::string failure_page_text() {
    std::string log;
    const auto shown = logged_match(std::regex(R"(Failure page shown: ([^\n]*))"), log);
    return shown ? std::string((*shown)[1]) : "(no failure page in the log:\n" + log + ")";
  }

  bk::test::TempDir temp_;
  std::unique_ptr<bk::test::VirtualDisplay> display_;
  bk::test::HeadlessSway* compositor_ = nullptr;  // display_, when it is sway
  std::unique_ptr<ChildProcess> shell_;
#ifdef BK_SHELL_UMOCKDEV
  UMockdevTestbed* testbed_ = nullptr;
#endif
};

TEST_F(ShellWindow, PageTalksToTheAgentThroughTheBridgeAndClosesWhenAsked) {
  start_display({"-screen", "0", "1600x1000x24"});
  if (!display_) return;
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
  // No system bus: the page's Bluetooth search says why it did not start.
  EXPECT_TRUE(logged("Bluetooth search not started: no D-Bus system bus"));
  EXPECT_TRUE(fs::exists(temp_ / "data" / "bkagent.log")) << "the agent did not use --data";
  EXPECT_EQ(shell_->err().find("No shot sound"), std::string::npos) << "the shipped shot sound was not found";
  screenshot();

  // Another client of the agent closes the page's window: the shell ends with it.
  auto client = bk::test::WsClient::connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(nlohmann::json{{"cmd", "close"}, {"connection", page_connection}}.dump()));
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

TEST_F(ShellWindow, AgentThatCannotStartIsReportedToThePage) {
  // The agent's HTTP port is taken, so its start fails; the page comes from a file.
  const int blocker = listen_on(11711);
  ASSERT_GE(blocker, 0);

  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell({"--url", "file://" + std::string(BK_FIXTURES_DIR) + "/shell/full.html"});
  EXPECT_TRUE(logged("!test internal error Internal error 1: Error connecting to internal agent - please report"));
  EXPECT_EQ(shell_->err().find("!test hello"), std::string::npos);

  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  close(blocker);
}

TEST_F(ShellWindow, WebSocketPortTakenShowsWhoHoldsItAndQuits) {
  const int blocker = listen_on(11772);
  ASSERT_GE(blocker, 0);
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell();
  const std::string text = failure_page_text();
  EXPECT_NE(text.find("The agent could not start"), std::string::npos) << text;
  // This test program holds the port: the page names it by its process number.
  EXPECT_NE(text.find("Port 11772 (the WebSocket port) is held by shell_window_te (process " +
                      std::to_string(getpid()) + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("data folder " + (temp_ / "data").string()), std::string::npos) << text;
  EXPECT_NE(text.find("Retry"), std::string::npos) << text;
  EXPECT_EQ(shell_->err().find("!test loaded"), std::string::npos) << "a page of the agent's server was loaded";
  EXPECT_TRUE(logged("The agent could not start: Port 11772")) << "the log says the same";
  screenshot();
  // Its Quit button's key ends the program.
  if (can_press_keys()) {
    ASSERT_TRUE(press_key("q"));
    EXPECT_TRUE(logged("Failure page: quit"));
  } else {
    shell_->signal(SIGTERM);
  }
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  close(blocker);
}

TEST_F(ShellWindow, RetryOnceThePortIsFreeStartsTheProgramAgainWithItsAgent) {
  const int blocker = listen_on(11772);
  ASSERT_GE(blocker, 0);
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell();
  const std::string text = failure_page_text();
  close(blocker);
  ASSERT_NE(text.find("Port 11772"), std::string::npos) << text;
  if (!can_press_keys()) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
  ASSERT_TRUE(press_key("r"));
  EXPECT_TRUE(logged("Failure page: retry"));
  EXPECT_TRUE(logged("Starting again"));
  // The same process, started over: its agent starts and the page talks to it.
  EXPECT_TRUE(logged("platformHelper command: !test hello id"));
  EXPECT_TRUE(logged("platformHelper command: !test info reply"));
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

TEST_F(ShellWindow, AnotherAgentOnThePortsIsNamedAndCanBeUsed) {
  bk::test::AgentProcess other("0", {"--ui", std::string(BK_FIXTURES_DIR) + "/shell"});
  ASSERT_TRUE(other.ready()) << other.log();
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell();
  const std::string text = failure_page_text();
  EXPECT_NE(text.find("Another agent is already running"), std::string::npos) << text;
  EXPECT_NE(text.find("is held by bkagent (process " + std::to_string(other.process().pid()) + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("The running agent uses the data folder " + other.data().path().string()), std::string::npos)
      << text;
  EXPECT_NE(text.find("This window's agent uses the data folder " + (temp_ / "data").string()), std::string::npos)
      << text;
  EXPECT_EQ(shell_->err().find("!test loaded"), std::string::npos) << "the other agent's page showed unasked";
  screenshot();
  // "Use the running agent" loads the other agent's page.
  if (can_press_keys()) {
    ASSERT_TRUE(press_key("u"));
    EXPECT_TRUE(logged("Failure page: use-agent"));
    EXPECT_TRUE(logged("!test loaded http://localhost:11711/full.html"));
  }
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  EXPECT_EQ(other.stop(), 0) << "the other agent was disturbed";
}

TEST_F(ShellWindow, PageWhoseServerNeverAnswersIsGivenUpAfterItsLoadTime) {
  // The connection is accepted (by the kernel) but nothing ever answers.
  const int silent = listen_on(47312, true);
  ASSERT_GE(silent, 0);
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  const std::string url = "http://127.0.0.1:47312/full.html";
  // The limit is a minute unless told otherwise; the test gives it five seconds.
  start_shell({"--url", url, "--load-timeout", "5"});
  const auto shown = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline && !shell_->wait_for(0ms)) {
      if (shell_->err().find("Failure page shown:") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }();
  ASSERT_TRUE(shown) << shell_->err();
  const std::string text = failure_page_text();
  EXPECT_NE(text.find("The page did not load"), std::string::npos) << text;
  EXPECT_NE(text.find("The page " + url + " did not load within 5 seconds"), std::string::npos) << text;
  screenshot();
  if (can_press_keys()) {
    ASSERT_TRUE(press_key("r"));
    EXPECT_TRUE(logged("Failure page: retry"));
  }
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  close(silent);
}

TEST_F(ShellWindow, StopSignalWithTheSaveDialogOpenEndsTheShellAndItsAgent) {
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell({"--url", "http://localhost:11711/full.html?save=1"});
  ASSERT_TRUE(logged("!test save asked"));
  ASSERT_TRUE(logged("Save dialog open"));
  screenshot();
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  for (const std::uint16_t port : {11711, 11772, 11773}) EXPECT_FALSE(port_open(port)) << port << " still open";
}

TEST_F(ShellWindow, SessionLogoutEndsTheShellAndItsAgent) {
  MockSessionManager session(temp_ / "session");
  ASSERT_TRUE(session.started()) << "no private session bus with a mock session manager:\n" << session.log();
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell({}, {"DBUS_SESSION_BUS_ADDRESS=" + session.address()});
  ASSERT_TRUE(logged("platformHelper command: !test hello id"));
  ASSERT_TRUE(session.called("RegisterClient \"com.brask.bkshell\"")) << session.log();
  ASSERT_TRUE(session.query_end()) << session.log();
  EXPECT_TRUE(logged("Session ends: closing"));
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
  for (const std::uint16_t port : {11711, 11772, 11773}) EXPECT_FALSE(port_open(port)) << port << " still open";
}

TEST_F(ShellWindow, ReloadedPageGetsAConnectionAndHelloOfItsOwn) {
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell({"--url", "http://localhost:11711/full.html?reload=1"});
  std::string log;
  const std::regex hello(R"(!test hello id (\d+))");
  ASSERT_TRUE(logged_match(std::regex(R"(!test hello id \d+[\s\S]*!test hello id \d+)"), log)) << log;
  std::vector<std::uint32_t> ids;
  for (std::sregex_iterator it(log.begin(), log.end(), hello), end; it != end; ++it) ids.push_back(std::stoul((*it)[1]));
  ASSERT_EQ(ids.size(), 2u) << log;
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_TRUE(logged("!test info reply")) << "the new page talks to the agent";
  // The first page's connection is gone from the agent; the new one is there.
  auto client = bk::test::WsClient::connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(R"({"cmd":"clients"})"));
  const auto clients = client->wait_for_response("clients", 10s);
  ASSERT_TRUE(clients);
  std::vector<std::uint32_t> listed;
  for (const auto& connection : (*clients)["connections"]) listed.push_back(connection["id"]);
  EXPECT_EQ(std::ranges::count(listed, ids[0]), 0) << clients->dump();
  EXPECT_EQ(std::ranges::count(listed, ids[1]), 1) << clients->dump();
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

TEST_F(ShellWindow, PageThatIsNotUpYetIsLoadedOnceItsServerStarts) {
  // The page's server comes up only after the shell has failed to reach it: the shell
  // keeps asking every second until the page is there and talks to the agent.
  const std::string port = "47311";
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell({"--url", "http://127.0.0.1:" + port + "/full.html"});
  ASSERT_TRUE(logged("Page load failed: http://127.0.0.1:" + port + "/full.html"));
  const auto python = bk::test::find_program("python3");
  ASSERT_TRUE(python);
  ChildProcess server(*python, {"-m", "http.server", port, "--bind", "127.0.0.1", "--directory",
                                std::string(BK_FIXTURES_DIR) + "/shell"},
                      temp_ / "shell");
  EXPECT_TRUE(logged("platformHelper command: !test hello id"));
  EXPECT_TRUE(logged("platformHelper command: !test info reply"));
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

TEST_F(ShellWindow, ProjectionWindowFillsTheSecondMonitorAndItsPageTalksToTheAgent) {
  start_monitors({{800, 600}, {640, 480}});
  if (!display_) return;
  start_shell();

  ASSERT_TRUE(logged("platformHelper command: !test hello id"));
  EXPECT_TRUE(logged("flags 3")) << "two displays: the shell and several-monitors flags";
  // The page asks for the projection window: it goes to the monitor away from the origin.
  ASSERT_TRUE(logged("Number of screens: 2"));
  EXPECT_TRUE(logged("Agent URL: ?role=projection&x=0&y=0&w=640&h=480"));
  // The projection page reports through the agent to the main page.
  EXPECT_TRUE(logged("!test relayed projection: hello id"));
  EXPECT_TRUE(logged("!test relayed projection: screen 0 0 640 480"));
  EXPECT_TRUE(logged("!test relayed projection: tx intact"));
  // The main page's "!proj:" message reaches the projection page as the agent's would.
  EXPECT_TRUE(logged("!test relayed projection: proj message intact"));
  EXPECT_TRUE(logged("setClientWindow [proj]: bk.projection.setScreen(0,0,640,480); frm=0,0 640x480, full=1"));

  ShownWindow projection;
  ShownWindow main;
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto tree = compositor_->tree();
    projection = find_window(tree, "bkshell projection");
    main = find_window(tree, "bkshell");
    if (projection.fullscreen_mode == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(projection.output, "HEADLESS-2");
  EXPECT_EQ(projection.fullscreen_mode, 1);
  EXPECT_EQ(projection.rect, (nlohmann::json{{"x", 800}, {"y", 0}, {"width", 640}, {"height", 480}}));
  EXPECT_EQ(main.output, "HEADLESS-1");

  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}

#ifdef BK_SHELL_BLUEZ_MOCK
// A gun adapter on a mock BlueZ: the page's "!ble" request finds it, and its motion
// reaches the agent as "gm" commands from the page's own connection, so the page (which
// asked for samples) gets them back from the agent as that device's.
TEST_F(ShellWindow, GunAdapterFoundForThePageSendsItsMotionFromThePagesConnection) {
  bk::test::PrivateBus bus;
  ASSERT_NE(bus.bus(), nullptr) << "no private bus";
  ASSERT_TRUE(bus.start_bluez()) << "the mock BlueZ did not start";
  bus.add_adapter();
  // The gun answers from a thread of its own while this one waits on the shell.
  bk::test::MainContextThread mock;
  const auto gun = mock.make<bk::test::BluezCalls>(bus, bk::test::BluezCalls::Plays::Gun);

  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell({}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  std::string log;
  const auto hello = logged_match(std::regex(R"(platformHelper command: !test hello id (\d+))"), log);
  ASSERT_TRUE(hello) << log;
  const std::string page = (*hello)[1];
  EXPECT_TRUE(logged("Found bluetooth peripheral ZIRazodiv"));
  const std::string sample = R"({"ax":10,"ay":11,"az":12,"gx":)";
  EXPECT_TRUE(logged("!test gmdevice " + page + " [" + sample + R"(1,"gy":2,"gz":3}])"));
  EXPECT_TRUE(logged("!test gmdevice " + page + " [" + sample + R"(4,"gy":5,"gz":6}])"));
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}
#endif

#ifdef BK_SHELL_UMOCKDEV
// This program runs under umockdev-wrapper, so the shell it starts watches a fake USB bus
// the test plugs heads into.
TEST_F(ShellWindow, HeadPluggedInAndOutIsAnnouncedToTheAgentsClients) {
  start_display({"-screen", "0", "1280x800x24"});
  if (!display_) return;
  start_shell();
  ASSERT_TRUE(logged("platformHelper command: !test hello id"));
  auto client = bk::test::WsClient::connect();
  ASSERT_TRUE(client);

  // Adding the device sends its "add" event; pulling it, "remove".
  gchar* head = umockdev_testbed_add_device(testbed_, "usb", "1-4", nullptr, "idVendor", "10c4", "idProduct", "ea60",
                                            "product", "CP2102 USB to UART", nullptr, "DEVTYPE", "usb_device",
                                            "ID_VENDOR_ID", "10c4", "ID_MODEL_ID", "ea60", nullptr);
  ASSERT_NE(head, nullptr);
  const auto plugged = client->wait_for_response("simulator", 10s);
  ASSERT_TRUE(plugged);
  EXPECT_EQ(*plugged, (nlohmann::json{{"response", "simulator"}, {"state", "plugged"}, {"connected", true}}));
  umockdev_testbed_uevent(testbed_, head, "remove");
  const auto unplugged = client->wait_for_response("simulator", 10s);
  ASSERT_TRUE(unplugged);
  EXPECT_EQ(*unplugged, (nlohmann::json{{"response", "simulator"}, {"state", "unplugged"}, {"connected", false}}));
  g_free(head);

  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait_for(kStepTimeout), 0) << shell_->err();
}
#endif

}  // namespace
