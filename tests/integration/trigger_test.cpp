// Trigger connections, the network trigger search and the gun-motion relay, through
// WebSocket clients of the bkagent program (WebSocket only: flags 0x600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "isolated_network.h"
#include "veth_pair.h"
#include "ws_client.h"

namespace {

using bk::test::AgentSession;
using bk::test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a fresh agent for each test and checks what its clients receive when one of them registers
// as a trigger, leaves, or sends gun-motion commands. A test joins its clients through the
// session, which hands back each client with its connection id; one client then sends a command
// and the others read what the agent relays or broadcasts. Messages are consumed in arrival order,
// so a test has to take in earlier broadcasts before it can check later ones. The search test
// replaces the WebSocket device with a UDP socket that answers the agent's query.
class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    // Each test joins its own clients.
    session_ = std::make_unique<AgentSession>("0x600", std::vector<std::string>{}, std::nullopt);
    // A fatal failure in SetUp keeps the test body from running, so the tests use session_ without
    // checking it.
    ASSERT_TRUE(session_->started());
  }

  // The next message that is not a client-list notice.
  static std::optional<json> next(WsClient& client, std::chrono::milliseconds timeout = 3s) {
    // Client-list notices come whenever somebody joins or leaves, so they are passed over here.
    // The is_object() test has to come first because value() throws on JSON that is not an object;
    // such a message is returned to the caller.
    return client.wait_for([](const json& m) { return !(m.is_object() && m.value("response", "") == "clients"); },
                           timeout);
  }

  // The assertion returns from this helper only; after a failed send the test itself goes on.
  static void send(WsClient& client, const json& command) { ASSERT_TRUE(client.send(command.dump())); }

  // Sends "info" and checks that nothing but its answer arrives first.
  static void expect_quiet(WsClient& client, const char* where) {
    // Silence is shown by a marker instead of a timeout: a message already waiting would be read
    // before the "info!!" answer and fail the comparison. The answer is consumed, so the caller
    // can go on reading from here.
    ASSERT_TRUE(client.send(json{{"cmd", "info"}}.dump()));
    const auto got = next(client);
    ASSERT_TRUE(got.has_value()) << where;
    EXPECT_EQ((*got)["response"], "info!!") << where << ": " << got->dump();
  }

  std::unique_ptr<AgentSession> session_;
};

TEST_F(Triggers, AddsensorTwiceFromOneConnectionAddsOneTrigger) {
  auto [device, device_id] = session_->join();
  auto [watcher, watcher_id] = session_->join();
  ASSERT_TRUE(device && watcher);
  // Both broadcasts of a round are read before the next begins, so the second round sees only its
  // own. The count staying at 1 shows that the repeat did not add a second entry.
  for (int round = 0; round < 2; ++round) {
    send(*device, {{"cmd", "addsensor"}, {"name", "quil"}, {"type", 3}});
    const auto report = next(*watcher);
    ASSERT_TRUE(report.has_value()) << round;
    EXPECT_EQ((*report)["response"], "trigger");
    EXPECT_EQ((*report)["count"], 1) << round;
    EXPECT_EQ((*report)["active"], 1) << round;
    // The whole array is compared, so an additional entry or key would fail; the "type" sent with
    // the command does not appear in the report.
    EXPECT_EQ((*report)["triggers"], (json{{{"name", "quil"}, {"status", 0},
                                            {"connection", device_id}, {"settings", nullptr}}}));
    EXPECT_EQ(next(*watcher), (json{{"response", "gmsensors"}, {"count", 1}})) << round;
  }
  send(*watcher, {{"cmd", "triggers"}});
  const auto report = next(*watcher);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["count"], 1);
}

TEST_F(Triggers, AddsensorWithoutNameBroadcastsOnlyTheSensorCount) {
  auto [device, device_id] = session_->join();
  auto [watcher, watcher_id] = session_->join();
  ASSERT_TRUE(device && watcher);
  send(*device, {{"cmd", "addsensor"}});
  // As the very next message, the sensor count shows that no trigger report came before it; the
  // quiet check then shows that none followed. The sensor is still registered, as the list below
  // has it with an empty name.
  EXPECT_EQ(next(*watcher), (json{{"response", "gmsensors"}, {"count", 1}}));
  expect_quiet(*watcher, "after addsensor without name");
  send(*watcher, {{"cmd", "listsensors"}});
  const auto report = next(*watcher);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["triggers"][0]["name"], "");
  EXPECT_EQ((*report)["triggers"][0]["connection"], device_id);
}

TEST_F(Triggers, RmsensorFromANonTriggerBroadcastsAnUnchangedReport) {
  auto [device, device_id] = session_->join();
  auto [other, other_id] = session_->join();
  ASSERT_TRUE(device && other);
  send(*device, {{"cmd", "addsensor"}, {"name", "gun"}});
  ASSERT_TRUE(other->wait_for_response("gmsensors").has_value());
  send(*other, {{"cmd", "rmsensor"}});
  const auto report = next(*device);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["response"], "trigger");
  EXPECT_EQ((*report)["count"], 1);
  EXPECT_EQ((*report)["triggers"][0]["connection"], device_id);
  EXPECT_EQ(next(*device), (json{{"response", "gmsensors"}, {"count", 1}}));
  // Takes in the broadcasts of the first rmsensor. Without this, the wait for "trigger" below
  // would find that report, with a count of 1, instead of the one with 0.
  ASSERT_TRUE(other->wait_for_response("gmsensors").has_value());
  // From the trigger itself it goes away.
  send(*device, {{"cmd", "rmsensor"}});
  const auto after = other->wait_for_response("trigger");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["count"], 0);
  EXPECT_EQ(next(*other), (json{{"response", "gmsensors"}, {"count", 0}}));
}

TEST_F(Triggers, ClosingATriggerConnectionRemovesIt) {
  auto [device, device_id] = session_->join();
  auto [watcher, watcher_id] = session_->join();
  ASSERT_TRUE(device && watcher);
  send(*device, {{"cmd", "addsensor"}, {"name", "gun"}});
  // Reads past the addsensor broadcasts, so that the next trigger report is the one caused by the
  // close.
  ASSERT_TRUE(watcher->wait_for_response("gmsensors").has_value());
  device->close();
  const auto report = watcher->wait_for_response("trigger");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["count"], 0);
  EXPECT_EQ((*report)["active"], 0);
  EXPECT_EQ(next(*watcher), (json{{"response", "gmsensors"}, {"count", 0}}));
  // Nothing else follows the two broadcasts.
  expect_quiet(*watcher, "after trigger close");
}

TEST_F(Triggers, QuilRelaysToDeviceOrTo) {
  auto [device, device_id] = session_->join();
  auto [other, other_id] = session_->join();
  auto [sender, sender_id] = session_->join();
  ASSERT_TRUE(device && other && sender);
  send(*sender, {{"cmd", "quil"}, {"device", device_id}, {"to", other_id}, {"x", 1}});
  EXPECT_EQ(next(*device),
            (json{{"response", "quil"}, {"device", device_id}, {"to", other_id}, {"x", 1}}));
  send(*sender, {{"cmd", "quil"}, {"to", other_id}, {"y", 2}});
  EXPECT_EQ(next(*other), (json{{"response", "quil"}, {"to", other_id}, {"y", 2}}));
  send(*sender, {{"cmd", "quil"}});
  const auto error = sender->wait_for_response("agenterror");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["msg"], "missing parameters");
  send(*sender, {{"cmd", "quil"}, {"sim", "NOHEAD"}, {"payload", {1, 2}}});
  const auto unknown = sender->wait_for_response("agenterror");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)["msg"], "unknown error");
}

TEST_F(Triggers, GunMotionFlowBetweenClientAndDevice) {
  auto [device, device_id] = session_->join();
  auto [client, client_id] = session_->join();
  auto [client2, client2_id] = session_->join();
  ASSERT_TRUE(device && client && client2);
  send(*device, {{"cmd", "addsensor"}, {"name", "quil"}});
  ASSERT_TRUE(client->wait_for_response("gmsensors").has_value());
  ASSERT_TRUE(device->wait_for_response("gmsensors").has_value());
  ASSERT_TRUE(client2->wait_for_response("gmsensors").has_value());

  // startgm reaches the trigger once, with the command's keys kept.
  send(*client, {{"cmd", "startgm"}, {"rate", 50}});
  send(*client, {{"cmd", "startgm"}, {"rate", 50}});
  EXPECT_EQ(next(*device), (json{{"cmd", "startgm"}, {"response", "startgm"}, {"rate", 50}}));
  expect_quiet(*device, "second startgm");

  send(*device, {{"cmd", "gm"}, {"register", true}});
  send(*device, {{"cmd", "gm"}, {"samples", {1, 2, 3}}});
  EXPECT_EQ(next(*client),
            (json{{"response", "gmdevice"}, {"device", device_id}, {"array", {1, 2, 3}}}));
  send(*device, {{"cmd", "gm"}, {"active", true}});
  EXPECT_EQ(next(*client),
            (json{{"response", "gmdevice"}, {"device", device_id}, {"active", true}}));
  expect_quiet(*client2, "not a motion client");

  send(*client, {{"cmd", "gm"}, {"state", "aim"}, {"time", 42}, {"samples", {9}}});
  EXPECT_EQ(next(*device), (json{{"gm", {{"state", "aim"}, {"time", 42}}}}));

  // With two motion clients, one stopping relays nothing; the last one does.
  send(*client2, {{"cmd", "startgm"}});
  const auto started = next(*device);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["response"], "startgm");
  send(*client2, {{"cmd", "stopgm"}});
  expect_quiet(*device, "stopgm with a client left");
  send(*client, {{"cmd", "stopgm"}, {"log", true}});
  EXPECT_EQ(next(*device), (json{{"response", "stopgm"}}));
  send(*client, {{"cmd", "stopgm"}});
  EXPECT_EQ(next(*device), (json{{"response", "stopgm"}}));
  send(*device, {{"cmd", "gm"}, {"samples", {4}}});
  expect_quiet(*client, "samples after the last stopgm");

  send(*client, {{"cmd", "capturegm"}});
  EXPECT_EQ(next(*device), (json{{"response", "capturegm"}}));
  send(*client, {{"cmd", "zerogm"}});
  EXPECT_EQ(next(*device), (json{{"response", "zerogm"}}));

  send(*client, {{"cmd", "gm"}, {"unregister", true}});
  const auto unregistered = client->wait_for_response("agenterror");
  ASSERT_TRUE(unregistered.has_value());
  EXPECT_EQ((*unregistered)["msg"], "unknown error");
  send(*client, {{"cmd", "gm"}});
  const auto without_parameters = client->wait_for_response("agenterror");
  ASSERT_TRUE(without_parameters.has_value());
  EXPECT_EQ((*without_parameters)["msg"], "missing parameters");
}

// A trigger device: listens on the query port and answers "GM".
class FakeTrigger {
 public:
  FakeTrigger() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9192);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // A constructor cannot return a failure, so the result is kept for the test to assert through
    // bound().
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  ~FakeTrigger() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next query and where it came from.
  std::optional<std::string> receive_query() {
    pollfd waiting{fd_, POLLIN, 0};
    // Covers both a timeout after five seconds (0) and a poll error (-1).
    if (::poll(&waiting, 1, 5000) <= 0) return std::nullopt;
    char buffer[256];
    // recvfrom reads this as the room available in from_ and overwrites it with the size of the
    // address.
    socklen_t length = sizeof from_;
    const ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from_), &length);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  bool answer(const std::string& text) {
    // Replies go to the sender of the last query, so receive_query() must have succeeded first;
    // until then from_ holds no address.
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
                    sizeof from_) == static_cast<ssize_t>(text.size());
  }
  std::uint16_t query_port() const { return ntohs(from_.sin_port); }

 private:
  int fd_;
  bool bound_ = false;
  sockaddr_in from_{};
};

TEST_F(Triggers, SearchFindsADeviceAnsweringGM) {
  // The pair's address is the one the report must show as "addr" for the device.
  bk::test::VethPair veth("bkt", "10.201.0.1");
  ASSERT_TRUE(veth.created());
  FakeTrigger device;
  ASSERT_TRUE(device.bound());
  auto [watcher, watcher_id] = session_->join();
  ASSERT_TRUE(watcher);
  send(*watcher, {{"cmd", "triggers"}, {"search", true}});
  const auto query = device.receive_query();
  ASSERT_TRUE(query.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(query->rfind("DBrask5 (", 0), 0u) << *query;
  EXPECT_EQ(query->back(), '\n');
  EXPECT_EQ(device.query_port(), 11774);
  // Answering twice from the same address must leave one trigger, not two.
  for (int round = 0; round < 2; ++round) {
    // The literal is split because a hex escape takes every hex digit that follows: "\x054" would
    // be a single escape. The bytes after the 5 are "4 shotgun", reported as status 4 and name
    // "shotgun"; connection is 0 as this device has no WebSocket client.
    ASSERT_TRUE(device.answer("GM\x05" "4 shotgun\n"));
    const auto report = watcher->wait_for_response("trigger");
    ASSERT_TRUE(report.has_value()) << round;
    EXPECT_EQ((*report)["count"], 1) << round;
    EXPECT_EQ((*report)["active"], 1) << round;
    EXPECT_EQ((*report)["triggers"], (json{{{"name", "shotgun"}, {"status", 4}, {"connection", 0},
                                            {"settings", nullptr}, {"addr", "10.201.0.1"}}}))
        << round;
  }
  // Not a trigger's answer: no report.
  ASSERT_TRUE(device.answer("GM"));
  expect_quiet(*watcher, "after a two-byte reply");
}

}  // namespace
