// The event loop as its clients see it: what a command or event puts on the server
// channel, and what it logs when it drops something.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "process/event_loop.h"
#include "temp_dir.h"

namespace bk {
namespace {

// Drives an event loop with client commands and internal events, and checks the messages it puts
// on the server channel and the lines it writes to the log. The fixture owns a temporary data
// folder, holding config.json and the log file, and the channel that takes the server's place. A
// test writes its config file first, then makes a loop, feeds it events and drains the channel.
// Calls to process_event and run_command do their work on the test's own thread; the tests that
// call run() queue a stop event beforehand, since run() returns only on a stop.
class EventLoopTest : public ::testing::Test {
 protected:
  // The installer returns an error text, empty on success. A failed ASSERT in SetUp keeps the test
  // body from running without its log file.
  void SetUp() override { ASSERT_EQ(log::install_file_logger(data_ / "bkagent.log"), ""); }
  // Runs before the members are destroyed, so the logger lets go of its file while the data folder
  // still exists.
  void TearDown() override { log::uninstall(); }

  // An agent on this test's data folder, with the config.json written there so far.
  AgentOptions options(std::uint32_t flags = 0x2) const {
    AgentOptions options{.data = DataFolder(data_.path()), .page_folder = "/ui", .flags = flags,
                         .package = "pkg 1 (2)"};
    // The head searches these tests start must not probe the host's own heads.
    options.search_only_extra_ports = true;
    // The config is read once, here. A config.json written after this call is not seen by options
    // already made, only by a new call or an explicit read_config.
    options.config = read_config(options.data);
    return options;
  }

  std::unique_ptr<EventLoop> make_loop(const AgentOptions& options) {
    auto loop = std::make_unique<EventLoop>(options, ServerLink(server_));
    // Without this step the loop would not know the built-in commands; a test may add its own
    // names afterwards.
    loop->register_commands();
    return loop;
  }
  std::unique_ptr<EventLoop> make_loop(std::uint32_t flags = 0x2) { return make_loop(options(flags)); }

  // Everything the loop has sent so far, as wire texts.
  std::vector<std::string> sent() {
    // Reading empties the channel, so each call returns only what came since the last one.
    // sent_messages() drains the same channel; use one or the other for a given event.
    std::vector<std::string> texts;
    while (auto m = server_->try_recv()) texts.push_back(Message::to_string(m->value));
    return texts;
  }
  std::vector<Message> sent_messages() {
    std::vector<Message> messages;
    while (auto m = server_->try_recv()) messages.push_back(std::move(*m));
    return messages;
  }
  // The logger is installed once per test, so the text holds everything logged since SetUp, by
  // each loop the test has made.
  std::string log_text() { return test::read_file(data_ / "bkagent.log"); }

  test::TempDir data_;
  // Shared with every loop the fixture makes and kept by the fixture, so messages can still be
  // read after a loop is gone.
  ChannelPtr<Message> server_ = Channel<Message>::make();
};

TEST_F(EventLoopTest, EnvelopeShapes) {
  auto loop = make_loop();
  struct Case {
    const char* command;
    std::vector<std::string> replies;
    const char* log;  // expected log text, or "" for none
  } cases[] = {
      {R"({"cmd":"info"})", {R"({"response":"info!!"})"}, "run_command info... {\"cmd\":\"info\"}"},
      {R"(["info"])", {R"({"response":"info!!"})"}, "run_command info... {}"},
      {R"(["info",{"x":1}])", {R"({"response":"info!!"})"}, "run_command info... {\"x\":1}"},
      {R"(["info",5])", {}, "Can't process command - missing parameters object"},
      {R"([5])", {}, "Can't process command - string expected in array[0]"},
      {R"([5,{}])", {}, "Can't process command - string expected in array[0]"},
      {R"({"cmd":5})", {}, "Can't process command - string expected in obj[cmd]"},
      {R"({"command":"info"})", {}, "Can't process command - string expected in obj[cmd]"},
      {R"(["info",{},3])", {}, "Can't process command event"},
      {R"([])", {}, "Can't process command event"},
      {R"("info")", {}, "Can't process command event"},
      {R"(42)", {}, "Can't process command event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Called directly instead of through run(), so the command has finished and its replies are on
    // the channel when this returns.
    loop->process_event(Event::client_message(json::parse(c.command), 104));
    auto messages = sent_messages();
    ASSERT_EQ(messages.size(), c.replies.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(Message::to_string(messages[i].value), c.replies[i]);
      // The reply goes back under the id of the connection that sent the command, here 104.
      EXPECT_EQ(messages[i].id, 104u);
      EXPECT_EQ(messages[i].target, MessageTarget::ToClients);
    }
    EXPECT_NE(log_text().find(c.log), std::string::npos);
  }
}

TEST_F(EventLoopTest, StatusRepliesExactlyAsOnTheWire) {
  auto loop = make_loop();
  const std::pair<const char*, CommandStatus> statuses[] = {
      {"t_missing", CommandStatus::MissingParameters},
      {"t_invalid", CommandStatus::InvalidParameter},
      {"t_failed", CommandStatus::Failed},
      {"t_notimpl", CommandStatus::NotImplemented},
      {"t_done", CommandStatus::Done},
  };
  for (const auto& [name, status] : statuses) {
    // The init-capture copies the status into the handler, so the handler does not depend on the
    // statuses array.
    loop->register_command(name, [status = status](CommandContext&) -> CommandResult {
      return status;
    });
  }
  loop->register_command("t_silent", [](CommandContext&) -> CommandResult {
    return std::nullopt;
  });
  struct Case {
    const char* command;
    // Missing parameters and not implemented echo the whole parameters object, while invalid
    // parameter and failed echo only its cmd member. In the array form the name is not part of the
    // parameters, so that echo is null.
    const char* wire;  // "" = no reply
    const char* log;
  } cases[] = {
      {R"({"cmd":"t_missing","a":1})",
       R"({"command":{"a":1,"cmd":"t_missing"},"msg":"missing parameters","response":"agenterror"})",
       "Parameters missing in: {\"a\":1,\"cmd\":\"t_missing\"}"},
      {R"({"cmd":"t_invalid","a":1})",
       R"({"command":"t_invalid","msg":"invalid parameter","response":"agenterror"})",
       "Invalid parameters in: \"t_invalid\""},
      {R"(["t_invalid"])", R"({"command":null,"msg":"invalid parameter","response":"agenterror"})",
       "Invalid parameters in: null"},
      {R"({"cmd":"t_failed"})",
       R"({"command":"t_failed","msg":"unknown error","response":"agenterror"})",
       "Error in command: \"t_failed\""},
      {R"(["t_failed"])", R"({"command":null,"msg":"unknown error","response":"agenterror"})",
       "Error in command: null"},
      {R"({"cmd":"t_notimpl"})",
       R"({"command":{"cmd":"t_notimpl"},"msg":"command not implemented","response":"agenterror"})",
       "Command not implemented: {\"cmd\":\"t_notimpl\"}"},
      {R"({"cmd":"nosuch","z":[1]})",
       R"({"command":{"cmd":"nosuch","z":[1]},"msg":"command not implemented","response":"agenterror"})",
       "... Command not registered: nosuch"},
      // Registered without a handler here: same answer as an unknown name.
      {R"({"cmd":"camera"})",
       R"({"command":{"cmd":"camera"},"msg":"command not implemented","response":"agenterror"})",
       "Command not implemented: {\"cmd\":\"camera\"}"},
      {R"({"cmd":"t_done"})", "", "run_command t_done"},
      {R"({"cmd":"t_silent"})", "", "run_command t_silent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    loop->process_event(Event::client_message(json::parse(c.command), 101));
    const auto wire = sent();
    // Converted to a string first, because comparing the pointer with a literal would compare
    // addresses and not the text.
    if (std::string(c.wire).empty()) {
      EXPECT_TRUE(wire.empty());
    } else {
      ASSERT_EQ(wire.size(), 1u);
      EXPECT_EQ(wire[0], c.wire);
    }
    EXPECT_NE(log_text().find(c.log), std::string::npos);
  }
}

TEST_F(EventLoopTest, TableHoldsEveryCommandName) {
  auto loop = make_loop();
  for (const char* name :
       {"info", "saveobj", "getobj", "delobj", "getbin", "locale", "cameras", "connectcam", "detect",
        "capture", "histogram", "camera", "triggers", "listsensors", "addsensor", "rmsensor", "quil",
        "gm", "startgm", "stopgm", "capturegm", "zerogm", "agents", "simulators", "simconnect",
        "simdisconnect", "simconnection", "simprovision", "simpoint", "simprime", "simlaunch",
        "simevents", "simimage", "simstop", "simlaser", "simcontrol", "simconfig", "simcalibrate",
        "simhit", "simblink", "simstatus", "simwrite", "simread", "simreset", "simfirmware",
        "simstate", "simdriver", "imager", "projection", "clients", "vorn", "jig", "audio",
        "document", "saveas", "cache", "tx", "close", "remote", "appstop", "goodbye", "servers",
        "shutdown", "diag", "ajax", "fetch", "migrate", "support", "log"}) {
    // Being in the table does not mean being implemented: camera is found here, yet running it
    // answers that the command is not implemented.
    EXPECT_TRUE(loop->has_command(name)) << name;
  }
  // Names are matched with their case.
  EXPECT_FALSE(loop->has_command("Info"));
}

TEST_F(EventLoopTest, LargeCommandsAreNotLogged) {
  auto loop = make_loop();
  for (const char* name : {"tx", "cache", "document"}) {
    loop->process_event(Event::client_message({{"cmd", name}, {"secret", "payload-xyz"}}, 100));
  }
  // The counterpart that is logged: an ordinary command writes its name and full parameters, which
  // shows that the missing lines for the others are not just a silent log.
  loop->process_event(Event::client_message({{"cmd", "saveobj"}, {"secret", "logged-abc"}}, 100));
  EXPECT_EQ(log_text().find("run_command tx..."), std::string::npos);
  EXPECT_EQ(log_text().find("run_command cache..."), std::string::npos);
  EXPECT_NE(log_text().find("run_command saveobj... {\"cmd\":\"saveobj\",\"secret\":\"logged-abc\"}"),
            std::string::npos);
}

TEST_F(EventLoopTest, InfoOutsideAClientCommandIsNotImplemented) {
  auto loop = make_loop();
  // The event here is a forwarded message, not a client's command, so info has no client to answer
  // and reports itself as not implemented. The empty parameters object comes back as the echo.
  loop->run_command(Event::forward_message(0, nullptr), "info", json::object());
  const auto wire = sent();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0], R"({"command":{},"msg":"command not implemented","response":"agenterror"})");
}

TEST_F(EventLoopTest, HelloThenClientListOnNewConnection) {
  unsetenv("ProgramData");
  // The variable is removed again right after the loop is made, yet the hello still says de_ch:
  // the system language is taken when the loop is built. Encoding and upper case are dropped,
  // de_CH.UTF-8 becoming de_ch.
  setenv("LC_ALL", "de_CH.UTF-8", 1);
  auto loop = make_loop(0x3);
  unsetenv("LC_ALL");
  const json connections = json::parse(R"([{"id":100,"uri":"/a"},{"id":101,"uri":"/b"}])");
  loop->process_event(Event::connection_started_message(101, connections));
  auto messages = sent_messages();
  // Order matters: the new connection first gets its own hello under id 101, then the client list
  // goes out under id 0 with the newcomer already in it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, 101u);
  const json expected = {
      {"response", "hello"},
      {"simulators", {{"response", "simulators"}, {"simulators", json::array()}}},
      {"triggers", json::array()},
      {"connections", connections},
      {"connection_id", 101},
      {"lang", "de_ch"},
      {"flags", 3},
      {"multimon", true},
      {"package", "pkg 1 (2)"},
      {"platform", "linux"},
      {"storage", data_.path().string()},
      {"v4data", nullptr},
      {"bkcm", false},
      {"config", nullptr},
  };
  EXPECT_EQ(messages[0].value, expected);
  EXPECT_EQ(messages[1].id, 0u);
  EXPECT_EQ(Message::to_string(messages[1].value),
            R"({"connections":[{"id":100,"uri":"/a"},{"id":101,"uri":"/b"}],"new_connection":101,"response":"clients"})");
  EXPECT_NE(log_text().find("HELLO 101 {"), std::string::npos);
}

TEST_F(EventLoopTest, V4DataFromProgramDataOrV4Dir) {
  // The earlier version's pointer file holds a Windows path; it names a folder inside
  // the ProgramData folder.
  test::write_file(data_.path() / "pd/Brask/brask.ini", "D:\\Brask\\V4\r\n");
  // setenv copies the text, so the temporary path may go at the end of this line. The drive and
  // the line ending of the pointer file do not survive: D:\Brask\V4 is expected as Brask/V4 under
  // this folder.
  setenv("ProgramData", (data_.path() / "pd").c_str(), 1);
  EXPECT_EQ(make_loop()->hello(100, json::array())["v4data"], (data_.path() / "pd/Brask/V4").string());
  auto named = options();
  named.earlier_version_folder = "/old/data";
  EXPECT_EQ(make_loop(named)->hello(100, json::array())["v4data"], "/old/data");
  // config.json's "v4data" is the folder given at start; a folder the options name wins.
  test::write_file(data_.path() / "config.json", R"({"v4data":"/configured/v4"})");
  // ProgramData is still set here, so this also shows that config.json wins over the pointer file.
  EXPECT_EQ(make_loop()->hello(100, json::array())["v4data"], "/configured/v4");
  // named was made before config.json was written and must read it now, or the next check would
  // not set the two sources against each other.
  named.config = read_config(named.data);
  EXPECT_EQ(make_loop(named)->hello(100, json::array())["v4data"], "/old/data");
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later.
  unsetenv("ProgramData");
}

TEST_F(EventLoopTest, ConfigFileReadAbsentOrInvalid) {
  struct Case {
    const char* content;  // nullptr = no file
    // A missing, empty or malformed file gives null and the loop still starts. Valid JSON is
    // passed on whatever its type, so the array [1,2] arrives unchanged.
    json expected;
  } cases[] = {
      {nullptr, nullptr},
      {R"({"units":"metric","volume":3})", json{{"units", "metric"}, {"volume", 3}}},
      {"{not json", nullptr},
      {"", nullptr},
      {"[1,2]", json{1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // Removing a file that does not exist is no error, so the first case passes through here as
    // well.
    std::filesystem::remove(data_ / "config.json");
    if (c.content) test::write_file(data_ / "config.json", c.content);
    auto loop = make_loop();
    EXPECT_EQ(loop->hello(100, json::array())["config"], c.expected);
  }
}

TEST_F(EventLoopTest, LanguageOptionIsNormalisedElseTheSystemOneCounts) {
  auto named = options();
  // Lower case with an underscore is the common form for both sources: pt-BR becomes pt_br, just
  // as the system's de_CH becomes de_ch.
  named.language = "pt-BR";
  EXPECT_EQ(make_loop(named)->language(), "pt_br");
  setenv("LC_ALL", "de_CH.UTF-8", 1);
  EXPECT_EQ(make_loop()->language(), "de_ch");
  unsetenv("LC_ALL");
}

TEST_F(EventLoopTest, EventsOtherThanCommands) {
  auto loop = make_loop();
  // A discovery text is split at its first colon, so the colon inside {"v":2} stays in the
  // details; details that are missing or not JSON become null. The port is cut from the address.
  // Diagnostics are wrapped in a diag response, whereas broadcasts, peer updates and simulator
  // states go out as they came.
  struct Case {
    Event event;
    std::vector<std::string> wire;
    // Expected on each message of the case. Only the forwarded message keeps an id of its own,
    // 107; the others go out under 0.
    std::uint32_t id;
  } cases[] = {
      {Event::agent_discovered_event("10.1.2.3:11717", R"(studio:{"v":2})"),
       {R"({"addr":"10.1.2.3","details":{"v":2},"hostname":"studio","response":"agent","ver":1})"}, 0},
      {Event::agent_discovered_event("10.1.2.3:11717", "plainhost"),
       {R"({"addr":"10.1.2.3","details":null,"hostname":"plainhost","response":"agent","ver":1})"}, 0},
      {Event::agent_discovered_event("10.1.2.4", "h:not json"),
       {R"({"addr":"10.1.2.4","details":null,"hostname":"h","response":"agent","ver":1})"}, 0},
      {Event::internal_message({{"num_connections", 2}}, InternalKind::ServerDiagnostics),
       {R"({"response":"diag","server":{"num_connections":2}})"}, 0},
      {Event::internal_message({{"response", "x"}}, InternalKind::ExternalCommand), {R"({"response":"x"})"}, 0},
      {Event::internal_message({{"response", "y"}}, InternalKind::SimulatorBroadcast), {R"({"response":"y"})"}, 0},
      {Event::internal_message({{"response", "p"}}, InternalKind::PeerGroupUpdate), {R"({"response":"p"})"}, 0},
      {Event::internal_message({{"state", 1}}, InternalKind::SimulatorState), {R"({"state":1})"}, 0},
      {Event::vorn_message({{"response", "vorn"}}), {R"({"response":"vorn"})"}, 0},
      {Event::internal_message(nullptr, InternalKind::SimulatorStatus),
       {R"({"response":"simulators","simulators":[]})"}, 0},
      {Event::internal_message(nullptr, InternalKind::CheckDevices),
       {R"({"response":"simulators","simulators":[]})"}, 0},
      {Event::internal_message(nullptr, InternalKind::StopServers), {}, 0},
      {Event::trigger_message(),
       {R"({"active":0,"count":0,"current":null,"response":"trigger","triggers":[]})"}, 0},
      {Event::forward_message(107, {{"response", "progress"}, {"pct", 50}}),
       {R"({"pct":50,"response":"progress"})"}, 107},
      {Event::connection_closed_message(105, json::parse(R"([{"id":100,"uri":"/"}])")),
       {R"({"closed_connection":105,"connections":[{"id":100,"uri":"/"}],"response":"clients"})"}, 0},
      {Event::simulator_error_event("S9", 3), {"null"}, 0},
      {Event::image_data_event("k", std::vector<std::uint8_t>{1, 2}), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.empty() ? "(nothing)" : c.wire[0]);
    loop->process_event(c.event);
    auto messages = sent_messages();
    ASSERT_EQ(messages.size(), c.wire.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(Message::to_string(messages[i].value), c.wire[i]);
      EXPECT_EQ(messages[i].id, c.id);
    }
  }
  EXPECT_NE(log_text().find("[WARN] Unexpected ImageDataEvent"), std::string::npos);
  EXPECT_NE(log_text().find("AgentDiscoveryEvent: 10.1.2.3:11717 plainhost"), std::string::npos);
  // None of the events above may stop the agent, StopServers included.
  EXPECT_FALSE(loop->shutdown_requested());
}

// The areas' hooks decide what a closed connection means: a trigger connection's end
// changes the trigger lists, any other only the client list.
TEST_F(EventLoopTest, ClosedTriggerConnectionReportsTheTriggersBeforeTheClients) {
  auto loop = make_loop();
  // Adding a sensor is what makes connection 106 a trigger connection. The replies to it are read
  // and discarded, so the checks below see only what the close sends.
  loop->process_event(Event::client_message(json::parse(R"({"cmd":"addsensor","name":"gun"})"), 106));
  (void)sent();
  const json connections = json::parse(R"([{"id":100,"uri":"/"}])");
  loop->process_event(Event::connection_closed_message(106, connections));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"active":0,"count":0,"current":null,"response":"trigger","triggers":[]})",
                        R"({"count":0,"response":"gmsensors"})",
                        R"({"closed_connection":106,"connections":[{"id":100,"uri":"/"}],"response":"clients"})"}));
  loop->process_event(Event::connection_closed_message(106, connections));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"closed_connection":106,"connections":[{"id":100,"uri":"/"}],"response":"clients"})"}))
      << "gone once, the connection is no trigger any more";
}

TEST_F(EventLoopTest, RunEndsOnShutdownOrCloseAndLeavesLaterEventsQueued) {
  for (const bool by_command : {true, false}) {
    SCOPED_TRACE(by_command ? "shutdown command" : "CloseAgent");
    auto loop = make_loop();
    // The sender feeds the loop's own queue, so events can be queued before run() starts and its
    // size shows what was left unhandled.
    auto tx = loop->clone_tx();
    ASSERT_TRUE(tx->send(Event::client_message(json::parse(R"(["info"])"), 100)));
    ASSERT_TRUE(tx->send(by_command ? Event::client_message(json::parse(R"(["shutdown"])"), 100)
                                    : Event::internal_message(nullptr, InternalKind::CloseAgent)));
    ASSERT_TRUE(tx->send(Event::client_message(json::parse(R"(["info"])"), 100)));
    loop->run();  // returns: the stop request is handled
    // Only the first info is answered. Neither way of stopping sends a reply, and the second info
    // is never taken from the queue.
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"response":"info!!"})"});
    EXPECT_EQ(tx->size(), 1u) << "the event after the stop stays unhandled";
  }
  EXPECT_NE(log_text().find("Event loop closed"), std::string::npos);
}

TEST_F(EventLoopTest, ProgressThreadForwardsWhileAHandlerRuns) {
  auto loop = make_loop();
  std::optional<Message> seen_during_handler;
  // A long handler reports progress and waits to see it reach the server channel: only a
  // thread other than the busy loop can carry it there.
  loop->register_command("slow", [&](CommandContext& context) -> CommandResult {
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this handler
    // must return a result.
    EXPECT_TRUE(context.progress()->send(
        Event::forward_message(context.sender(), {{"response", "progress"}})));
    // The time limit turns a progress message that never arrives into a failed check below instead
    // of a test that hangs.
    seen_during_handler = server_->recv_for(std::chrono::seconds(5));
    return CommandStatus::Done;
  });
  auto tx = loop->clone_tx();
  ASSERT_TRUE(tx->send(Event::client_message(json::parse(R"(["slow"])"), 102)));
  // Queued behind the slow command, so run() returns only after the handler has finished and the
  // captured locals can be read.
  ASSERT_TRUE(tx->send(Event::internal_message(nullptr, InternalKind::CloseAgent)));
  loop->run();
  ASSERT_TRUE(seen_during_handler.has_value());
  EXPECT_EQ(Message::to_string(seen_during_handler->value), R"({"response":"progress"})");
  EXPECT_EQ(seen_during_handler->id, 102u);
  EXPECT_NE(log_text().find("PROGRESS EVENT: {\"response\":\"progress\"}"), std::string::npos);
}

TEST_F(EventLoopTest, MessagesWithoutAServerAreDropped) {
  // Built without a ServerLink, which make_loop would always supply, so the commands have to be
  // registered by hand.
  EventLoop loop(options(0));
  loop.register_commands();
  EXPECT_FALSE(loop.broadcast({{"response", "x"}}));
  loop.process_event(Event::client_message(json::parse(R"(["info"])"), 100));
  EXPECT_NE(log_text().find("Error in command: null"), std::string::npos)
      << "info that cannot be sent is a failure";
}

}  // namespace
}  // namespace bk
