// The host interface exactly as a desktop shell meets it: bkagent.h and libbkagent.so,
// loaded with dlopen, the agent running on a thread of the host. An agent starts once per
// process, so every case runs in a process of its own (ctest runs each case alone).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bkagent.h"
#include "callback_recorder.h"
#include "child_process.h"
#include "isolated_network.h"
#include "tcp_client.h"
#include "temp_dir.h"
#include "ws_client.h"

namespace {

using nlohmann::json;
using bk::test::CallbackRecorder;
using bk::test::Delivery;
using namespace std::chrono_literals;

// The full set of names the library may export. ExportsExactlyTheHostFunctions compares it for
// equality, so adding or removing a host function in the library needs the same change here. Api
// binds only the functions that the cases call.
constexpr const char* kExported[] = {
    "bkagent_start_servers",    "bkagent_stop_servers",        "bkagent_close",
    "bkagent_get_num_connections", "bkagent_check_devices",    "bkagent_set_devices",
    "bkagent_add_connection",   "bkagent_remove_connection",   "bkagent_send_request",
    "bkagent_external_command", "bkagent_send_binary",         "bkagent_import",
    "bkagent_add_trigger",      "bkagent_remove_trigger"};

// The library's functions, looked up by name as a host would.
struct Api {
  void* handle = nullptr;
  // decltype takes each pointer type from the declarations in bkagent.h, so a changed signature
  // shows up as a compile error at the calls below instead of a call with the wrong arguments.
  decltype(&bkagent_start_servers) start_servers;
  decltype(&bkagent_close) close;
  decltype(&bkagent_get_num_connections) get_num_connections;
  decltype(&bkagent_add_connection) add_connection;
  decltype(&bkagent_remove_connection) remove_connection;
  decltype(&bkagent_send_request) send_request;
  decltype(&bkagent_external_command) external_command;
  decltype(&bkagent_send_binary) send_binary;
  decltype(&bkagent_add_trigger) add_trigger;
  decltype(&bkagent_remove_trigger) remove_trigger;
  decltype(&bkagent_import) import_data;

  // F is deduced from the Api member passed in, which gives the cast its target type. The method
  // returns void because ASSERT_NE needs that; a failure leaves only load(), so SetUp goes on to
  // the next name, but gtest then does not run the test body.
  template <class F>
  void load(F& target, const char* name) {
    target = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(target, nullptr) << name;
  }
};

class HostInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    // gtest builds a new fixture object for each case, so the count has to be static to outlive
    // them. The second case in one process reaches 2 and is skipped; its TearDown still runs, but
    // finds no valid future and does nothing.
    static int cases_in_this_process = 0;
    if (++cases_in_this_process > 1) GTEST_SKIP() << "one agent per process: run through ctest";
    // The environment is changed before dlopen, so that even code the library runs while loading
    // sees the temporary home folder and not the user's own.
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    // RTLD_NOW resolves the library's undefined functions at load time, so a missing one fails
    // here and not in the middle of a case. RTLD_LOCAL keeps its symbols out of the lookups of
    // libraries loaded later.
    api_.handle = dlopen(BKAGENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(api_.handle, nullptr) << dlerror();
    api_.load(api_.start_servers, "bkagent_start_servers");
    api_.load(api_.close, "bkagent_close");
    api_.load(api_.get_num_connections, "bkagent_get_num_connections");
    api_.load(api_.add_connection, "bkagent_add_connection");
    api_.load(api_.remove_connection, "bkagent_remove_connection");
    api_.load(api_.send_request, "bkagent_send_request");
    api_.load(api_.external_command, "bkagent_external_command");
    api_.load(api_.send_binary, "bkagent_send_binary");
    api_.load(api_.add_trigger, "bkagent_add_trigger");
    api_.load(api_.remove_trigger, "bkagent_remove_trigger");
    api_.load(api_.import_data, "bkagent_import");
  }

  void TearDown() override {
    // The future is valid only if start() ran and stop_with() has not already taken its result, so
    // an agent that has ended is not closed twice. The close must come before the members are
    // destroyed, because the destructor of a std::async future waits for its thread.
    if (agent_.valid()) {
      api_.close();
      EXPECT_EQ(agent_.wait_for(10s), std::future_status::ready) << "agent did not stop";
    }
  }

  // Starts the agent on its own thread with no listeners and waits for "ready".
  void start(std::uint32_t flags = 0x700) {
    // start_servers runs the agent's loop and returns only when it ends, so it needs a thread of
    // its own; launch::async rules out deferred execution, which would start nothing until get().
    agent_ = std::async(std::launch::async, [this, flags] {
      return api_.start_servers("ui-root", flags, "test 1.0 (7)", data_.path().c_str(), "Linux 6",
                                &host_, &CallbackRecorder::on_ready);
    });
    const auto ready = host_.wait_for_ready();
    ASSERT_TRUE(ready.has_value()) << "no ready callback";
    EXPECT_EQ(*ready, R"({"response":"init","status":"ready"})");
  }

  // Runs the request on the test's thread, allows the loop ten seconds to end and returns what
  // start_servers returned. get() also leaves agent_ invalid, which tells TearDown that nothing is
  // left to close.
  int stop_with(const std::function<void()>& request) {
    request();
    EXPECT_EQ(agent_.wait_for(10s), std::future_status::ready);
    return agent_.get();
  }

  bk::test::TempDir home_;
  bk::test::TempDir data_;
  Api api_;
  CallbackRecorder host_;
  // Declared last and so destroyed first: the wait for the agent's thread ends before the
  // recorder, function pointers and folders it uses go away.
  std::future<int> agent_;
};

TEST_F(HostInterface, ExportsExactlyTheHostFunctions) {
  // nm lists what a host can bind to; nothing but the bkagent_* functions may be there.
  const std::string command = std::string("nm -D --defined-only ") + BKAGENT_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> functions;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[900] = {};
    unsigned long long address = 0;
    // A line such as "0000000000001130 T bkagent_close" yields three fields. Capital letters mark
    // global symbols: T and W for code and weak symbols, D and B for data, so a stray global
    // variable fails the case too. The width 899 leaves room in name for the terminating zero.
    if (sscanf(line, "%llx %c %899s", &address, &type, name) == 3 && (type == 'T' || type == 'W' ||
                                                                        type == 'D' || type == 'B')) {
      functions.insert(name);
    }
  }
  // A non-zero status means nm could not run or failed; without this check that would look like a
  // library with missing exports.
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected(std::begin(kExported), std::end(kExported));
  EXPECT_EQ(functions, expected);
}

TEST_F(HostInterface, ConnectionGetsHelloRepliesAndBroadcasts) {
  start();
  const std::int32_t id = api_.add_connection("local.main", &host_, &CallbackRecorder::on_message);
  ASSERT_EQ(id, 100);
  EXPECT_EQ(api_.get_num_connections(), 1u);

  const auto hello = host_.wait_for_response(100, "hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ((*hello)["connection_id"], 100);
  EXPECT_EQ((*hello)["connections"], json::parse(R"([{"id":100,"uri":"local.main"}])"));
  EXPECT_EQ((*hello)["flags"], 0x700);
  EXPECT_EQ((*hello)["multimon"], false);
  EXPECT_EQ((*hello)["package"], "test 1.0 (7)");
  EXPECT_EQ((*hello)["storage"], data_.path().string());
  EXPECT_EQ((*hello)["simulators"], json::parse(R"({"response":"simulators","simulators":[]})"));
  EXPECT_EQ((*hello)["triggers"], json::array());
  EXPECT_EQ((*hello)["config"], nullptr);
  EXPECT_EQ((*hello)["bkcm"], false);
  for (const char* member : {"lang", "platform", "v4data"}) EXPECT_TRUE(hello->contains(member)) << member;

  // The newcomer is also told of its own arrival, in a message separate from its hello.
  const auto clients = host_.wait_for_response(100, "clients");
  ASSERT_TRUE(clients.has_value());
  EXPECT_EQ((*clients)["new_connection"], 100);

  // Every text ends in one line feed; members are sorted.
  api_.send_request(100, R"({"cmd":"info"})");
  // The raw text is compared, not parsed JSON, so spacing, member order and the final line feed
  // are all pinned.
  ASSERT_TRUE(host_.wait_for([](const Delivery& d) { return d.data == "{\"response\":\"info!!\"}\n"; }));

  api_.send_request(100, R"({"cmd":"nosuch","b":1,"a":2})");
  ASSERT_TRUE(host_.wait_for([](const Delivery& d) {
    return d.data ==
           "{\"command\":{\"a\":2,\"b\":1,\"cmd\":\"nosuch\"},\"msg\":\"command not "
           "implemented\",\"response\":\"agenterror\"}\n";
  }));

  api_.external_command("open", "json", R"({"response":"opened","z":1,"a":[1.5]})");
  ASSERT_TRUE(host_.wait_for(
      [](const Delivery& d) { return d.data == "{\"a\":[1.5],\"response\":\"opened\",\"z\":1}\n"; }));

  // Text that does not parse is not dropped: it is broadcast as JSON null.
  api_.external_command("open", "json", "not json");
  ASSERT_TRUE(host_.wait_for([](const Delivery& d) { return d.data == "null\n"; }));

  // A second connection: broadcasts reach both, replies only the sender.
  CallbackRecorder second;
  ASSERT_EQ(api_.add_connection("local.projection", &second, &CallbackRecorder::on_message), 101);
  ASSERT_TRUE(second.wait_for_response(101, "hello"));
  // With type "text" the command name becomes the response and the text becomes param. With "json"
  // above, the payload itself was sent and the name "open" did not appear.
  api_.external_command("url", "text", "brask5://x");
  const auto url_text = "{\"param\":\"brask5://x\",\"response\":\"url\"}\n";
  ASSERT_TRUE(host_.wait_for([&](const Delivery& d) { return d.data == url_text; }));
  ASSERT_TRUE(second.wait_for([&](const Delivery& d) { return d.data == url_text; }));

  api_.remove_connection(101);
  ASSERT_TRUE(host_.wait_for([](const Delivery& d) {
    // Parsing without exceptions gives a discarded value for bad text. The is_object test must
    // come first, because value() throws on anything else, such as the null broadcast earlier.
    auto v = json::parse(d.data, nullptr, false);
    return v.is_object() && v.value("closed_connection", 0) == 101 &&
           v["connections"] == json::parse(R"([{"id":100,"uri":"local.main"}])");
  }));
  EXPECT_EQ(api_.get_num_connections(), 1u);
}

TEST_F(HostInterface, SaveBinaryStoresPayloadAndAnswersTheSender) {
  start();
  ASSERT_EQ(api_.add_connection("local.main", &host_, &CallbackRecorder::on_message), 100);
  ASSERT_TRUE(host_.wait_for_response(100, "hello"));

  // The payload holds a zero byte, so its length of 7 is given explicitly; without it the string
  // would end after the first 4 bytes.
  const std::string upload = std::string("savebin:shot.png:") + std::string("\x89PNG\0\x01\xff", 7);
  api_.send_binary(100, reinterpret_cast<const uint8_t*>(upload.data()), upload.size());
  ASSERT_TRUE(host_.wait_for(
      [](const Delivery& d) { return d.data == "{\"name\":\"shot.png\",\"response\":\"savebin\"}\n"; }));
  // The file is read only after the answer has arrived, so this also requires the agent to write
  // before it replies.
  EXPECT_EQ(bk::test::read_file(data_.path() / "obj" / "shot.png"), std::string("\x89PNG\0\x01\xff", 7));

  // A name that would leave the object folder is refused and nothing is written.
  const std::string escape = "savebin:../escape.bin:data";
  api_.send_binary(100, reinterpret_cast<const uint8_t*>(escape.data()), escape.size());
  const auto refused = host_.wait_for([](const Delivery& d) {
    auto v = json::parse(d.data, nullptr, false);
    return v.is_object() && v.value("name", "") == "../escape.bin" && v.contains("error");
  });
  EXPECT_TRUE(refused.has_value());
  // From the obj folder, "../escape.bin" would resolve to this path directly inside the data
  // folder.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "escape.bin"));

  // A header whose second colon lies past byte 64 is ignored: no file, no answer.
  const std::string long_name = "savebin:" + std::string(70, 'n') + ":x";
  api_.send_binary(100, reinterpret_cast<const uint8_t*>(long_name.data()), long_name.size());
  // Silence cannot be waited for, so a later request acts as a marker: once its reply is here, the
  // upload sent before it should have been dealt with. That upload's second colon is at offset 8 +
  // 70 = 78.
  api_.send_request(100, R"(["info"])");
  const auto info = host_.wait_for([](const Delivery& d) { return d.data == "{\"response\":\"info!!\"}\n"; });
  ASSERT_TRUE(info.has_value());
  for (const auto& d : host_.deliveries()) EXPECT_EQ(d.data.find(std::string(70, 'n')), std::string::npos);
}

// The TCP sockets of this process: their local port, whether they listen, whether a
// program started from here would inherit them.
struct OpenSocket {
  std::uint16_t port = 0;
  bool listening = false;
  bool close_on_exec = false;
};

std::vector<OpenSocket> open_tcp_sockets() {
  std::vector<OpenSocket> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
      continue;
    }
    int listening = 0;
    socklen_t listening_length = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_length);
    found.push_back({ntohs(local.sin_port), listening != 0, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  return found;
}

// A desktop shell starts programs of its own (its web views' processes, an opener): they
// must not inherit the agent's listening ports or its clients' connections.
TEST_F(HostInterface, ProgramsTheHostStartsInheritNoneOfTheAgentsSockets) {
  start(0);
  auto ws = bk::test::WsClient::connect();
  ASSERT_TRUE(ws);
  bk::test::TcpClient http(11711);
  ASSERT_TRUE(http.connected());
  ASSERT_TRUE(http.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_FALSE(http.read_bytes(12).empty()) << "the HTTP server accepted the connection";
  bk::test::TcpClient commands(11773);
  ASSERT_TRUE(commands.connected());
  ASSERT_TRUE(commands.send("{\"cmd\":\"info\"}\n"));
  ASSERT_TRUE(commands.next_response("info!!")) << "the command server accepted the connection";

  std::set<std::uint16_t> served;
  for (const auto& socket : open_tcp_sockets()) {
    if (socket.listening) served.insert(socket.port);
  }
  EXPECT_EQ(served, (std::set<std::uint16_t>{11711, 11772, 11773}));
  std::size_t accepted = 0;
  for (const auto& socket : open_tcp_sockets()) {
    if (!served.contains(socket.port)) continue;  // this test's own clients
    accepted += socket.listening ? 0 : 1;
    EXPECT_TRUE(socket.close_on_exec) << "port " << socket.port << (socket.listening ? " (listening)" : " (a client's)");
  }
  EXPECT_EQ(accepted, 3u);
  ws.reset();
  EXPECT_EQ(stop_with([&] { api_.close(); }), 0);
}

TEST_F(HostInterface, ShutdownCommandEndsTheLoopWithZero) {
  start();
  ASSERT_EQ(api_.add_connection("local.main", &host_, &CallbackRecorder::on_message), 100);
  ASSERT_TRUE(host_.wait_for_response(100, "hello"));
  EXPECT_EQ(stop_with([&] { api_.send_request(100, R"(["shutdown"])"); }), 0);
  // The log was written in the data folder with the documented line shape.
  const std::string log = bk::test::read_file(data_.path() / "bkagent.log");
  EXPECT_NE(log.find("] process::event_loop: Running event loop (flags=1792"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] lib::host: Flags: 700\n"), std::string::npos) << log;
}

TEST_F(HostInterface, CloseBeforeStartIsHarmlessAndCloseEndsTheLoop) {
  // Nothing exists yet: these must neither crash nor reach the later agent.
  api_.close();
  // 100 is the id the first connection will get later, so a shutdown kept from this call could end
  // the new agent.
  api_.send_request(100, R"({"cmd":"shutdown"})");
  EXPECT_EQ(api_.get_num_connections(), 0u);
  EXPECT_EQ(api_.add_connection("early", &host_, &CallbackRecorder::on_message), 0);
  api_.remove_connection(100);

  start();
  ASSERT_EQ(api_.add_connection("local.main", &host_, &CallbackRecorder::on_message), 100);
  ASSERT_TRUE(host_.wait_for_response(100, "hello"));
  EXPECT_EQ(agent_.wait_for(50ms), std::future_status::timeout) << "an early close leaked through";
  EXPECT_EQ(stop_with([&] { api_.close(); }), 0);
}

TEST_F(HostInterface, SecondStartIsRefused) {
  start();
  CallbackRecorder other;
  // Called directly on the test's thread, since a refusal has to return at once. The recorder must
  // then stay without a ready message, and the first agent must still close normally with 0.
  EXPECT_EQ(api_.start_servers("ui", 0x700, "x", data_.path().c_str(), "", &other,
                               &CallbackRecorder::on_ready),
            BKAGENT_ERROR_ALREADY_STARTED);
  EXPECT_FALSE(other.wait_for_ready(50ms).has_value());
  EXPECT_EQ(stop_with([&] { api_.close(); }), 0);
}

// Another agent holds the data folder: the start stops before touching anything there
// and says through the ready callback who holds it.
TEST_F(HostInterface, DataFolderHeldByAnotherProcessIsReportedAndLeftAlone) {
  bk::test::write_file(data_ / "bkagent.log", "the other agent's log\n");
  const int holder = open((data_ / "bkagent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid()) + "\n";
  ASSERT_EQ(write(holder, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

  EXPECT_EQ(api_.start_servers("ui", 0x700, "x", data_.path().c_str(), "", &host_,
                               &CallbackRecorder::on_ready),
            BKAGENT_ERROR_DATA_IN_USE);
  const auto ready = host_.wait_for_ready(1s);
  ASSERT_TRUE(ready.has_value()) << "no ready callback";
  const auto answer = nlohmann::json::parse(*ready);
  EXPECT_EQ(answer["response"], "init");
  EXPECT_EQ(answer["status"], "in use");
  EXPECT_EQ(answer["pid"], getpid());
  EXPECT_NE(answer["reason"].get<std::string>().find(std::to_string(getpid())), std::string::npos);
  EXPECT_EQ(bk::test::read_file(data_ / "bkagent.log"), "the other agent's log\n");
  close(holder);
}

TEST_F(HostInterface, TriggerConnectionIsRegisteredAndRemoved) {
  start();
  const std::int32_t id = api_.add_trigger(R"({"kind":"quil"})", &host_, &CallbackRecorder::on_message);
  ASSERT_EQ(id, 100);
  const auto hello = host_.wait_for_response(100, "hello");
  ASSERT_TRUE(hello.has_value());
  // Triggers take their ids from the same sequence as connections, and the kind in the settings
  // ends up as the role in the uri.
  EXPECT_EQ((*hello)["connections"], json::parse(R"([{"id":100,"uri":"local.trigger?role=quil"}])"));
  api_.remove_trigger(100);
  EXPECT_EQ(api_.get_num_connections(), 0u);
  EXPECT_EQ(api_.import_data(), 0);
}

TEST_F(HostInterface, LocalTriggersShareOneRecordNamedLocal) {
  start();
  CallbackRecorder watcher;
  ASSERT_EQ(api_.add_connection("local.main", &watcher, &CallbackRecorder::on_message), 100);
  ASSERT_TRUE(watcher.wait_for_response(100, "hello").has_value());
  // The next trigger report the watcher gets after position from; its index and value.
  std::size_t from = 0;
  // Moving from past each match keeps one report from being returned twice, while other messages
  // in between are skipped. On a timeout it returns null, so the checks on its members fail as
  // ordinary expectations.
  const auto next_report = [&]() -> json {
    const auto index = watcher.wait_for(
        [](const Delivery& d) {
          const json value = json::parse(d.data, nullptr, false);
          return value.is_object() && value.value("response", "") == "trigger";
        },
        from);
    if (!index) return nullptr;
    from = *index + 1;
    return json::parse(watcher.deliveries()[*index].data);
  };
  ASSERT_EQ(api_.add_trigger(R"({"kind":"quil"})", &host_, &CallbackRecorder::on_message), 101);
  const json local = {{"name", "local"}, {"status", 0}, {"connection", 101},
                      {"settings", {{"kind", "quil"}}}};
  json report = next_report();
  EXPECT_EQ(report["count"], 1) << report;
  EXPECT_EQ(report["active"], 1) << report;
  EXPECT_EQ(report["triggers"], json::array({local})) << report;
  // The same name again: a new connection, but the first record stays the only one.
  CallbackRecorder second;
  // Settings that do not parse still give a connection and a fresh report, but the record keeps
  // connection 101 and kind "quil" from the first trigger.
  ASSERT_EQ(api_.add_trigger("not json", &second, &CallbackRecorder::on_message), 102);
  report = next_report();
  EXPECT_EQ(report["count"], 1) << report;
  EXPECT_EQ(report["triggers"], json::array({local})) << report;
  // The hello of a new connection lists the triggers too.
  CallbackRecorder third;
  ASSERT_EQ(api_.add_connection("local.other", &third, &CallbackRecorder::on_message), 103);
  const auto hello = third.wait_for_response(103, "hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ((*hello)["triggers"], json::array({local}));
  // The record goes with the connection it names: removing 101 empties the list although 102 is
  // still connected.
  api_.remove_trigger(101);
  report = next_report();
  EXPECT_EQ(report["count"], 0) << report;
  EXPECT_EQ(report["triggers"], json::array()) << report;
  // The recorders second, third and watcher are locals that die before TearDown closes the agent,
  // so their connections have to be removed while they still exist.
  api_.remove_trigger(102);
  api_.remove_connection(103);
  api_.remove_connection(100);
}

}  // namespace
