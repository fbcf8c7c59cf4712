// Peer groups through a relay emulator: two agents, each in a network namespace of its
// own, linked with the test's namespace where the relay runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "isolated_network.h"
#include "namespace_link.h"
#include "relay_emulator.h"
#include "remote_agent.h"
#include "ws_client.h"

namespace bk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both agents join the group "club", each learns the other's id from the relay, and a broadcast
// from A must reach B's client. Then B stops and A must hear of it. The steps depend on each
// other, so most of them are fatal when they fail.
TEST(PeerGroup, BroadcastsReachTheOtherAgentAndDepartedMembersAreAnnounced) {
  BK_REQUIRE_ISOLATED_NETWORK();
  // The agents live in separate namespaces joined only through the test's own, so their datagrams
  // to each other have to be forwarded there.
  ASSERT_TRUE(enable_forwarding());
  RelayEmulator relay;
  ASSERT_TRUE(relay.started());
  RemoteAgent a("pga", 1);
  RemoteAgent b("pgb", 2);
  ASSERT_TRUE(a.agent.ready() && b.agent.ready());
  ASSERT_TRUE(a.link.created() && b.link.created());
  auto client_a = a.client();
  auto client_b = b.client();
  ASSERT_TRUE(client_a && client_b);

  ASSERT_TRUE(client_a->send(R"({"cmd":"remote","register":"club"})"));
  // A is a member before B registers, so the order of joining is the same in every run.
  ASSERT_TRUE(relay.wait_for_members(1, 10s)) << a.agent.log();
  ASSERT_TRUE(client_b->send(R"({"cmd":"remote","register":"club"})"));
  ASSERT_TRUE(relay.wait_for_members(2, 10s)) << b.agent.log();

  const auto added_on_a = client_a->wait_for([](const json& v) { return is_p2p(v, "addmember"); }, 10s);
  const auto added_on_b = client_b->wait_for([](const json& v) { return is_p2p(v, "addmember"); }, 10s);
  ASSERT_TRUE(added_on_a && added_on_b) << a.agent.log() << b.agent.log();
  // Each side is told of the other: the id A hears is B's, and the reverse.
  const std::string uuid_b = (*added_on_a)["addmember"];
  const std::string uuid_a = (*added_on_b)["addmember"];
  // Both lists are sorted because the relay's order need not match the order used here.
  auto members = relay.members();
  std::sort(members.begin(), members.end());
  auto expected = std::vector<std::string>{uuid_a, uuid_b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected) << "each agent sees the other, never itself";

  // The members reach each other once the relay has paired their hole punches; the
  // first datagrams may meet a socket that is not yet connected to the other side and
  // be lost, as UDP may, so the broadcast is repeated until it arrives.
  const json sent{{"shot", {{"x", 1.5}, {"hit", true}}}, {"names", {"a", "b"}}};
  std::optional<json> received;
  {
    // The inner block ends the repeating: leaving it destroys the jthread, which requests a stop
    // and joins. After that no other thread uses client_a, and the waits below can read from it.
    // The join may take up to the 500 ms of one pause.
    std::jthread repeat([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // A failed send ends the thread, and the wait on B then runs into its limit and reports
        // the failure.
        if (!client_a->send(json{{"cmd", "remote"}, {"broadcast", sent}}.dump())) return;
        std::this_thread::sleep_for(500ms);
      }
    });
    received = client_b->wait_for([](const json& v) { return is_p2p(v, "p2p"); }, 40s);
  }
  ASSERT_TRUE(received) << a.agent.log() << b.agent.log();
  // B's client gets the sent value unchanged under "p2p".
  EXPECT_EQ(*received, (json{{"response", "p2p"}, {"p2p", sent}}));

  EXPECT_EQ(b.agent.stop(), 0);
  // The test itself takes B off the relay's list after stopping it; the relay then has a departure
  // to announce to A.
  relay.remove_member(uuid_b);
  const auto removed = client_a->wait_for([](const json& v) { return is_p2p(v, "delmember"); }, 10s);
  ASSERT_TRUE(removed) << a.agent.log();
  EXPECT_EQ((*removed)["delmember"], uuid_b);
  // The log is read at once, with no waiting, so the agent must log the end of the connection
  // before it tells its clients about the departure.
  EXPECT_NE(a.agent.log().find("Connection to member " + uuid_b + " ended"), std::string::npos)
      << "the departed member's thread has ended";
}

// The relay is up but never answers. Registration has to be given up without disturbing the rest
// of the agent.
TEST(PeerGroup, SilentRelayLeavesRegistrationIncompleteAndTheAgentServing) {
  BK_REQUIRE_ISOLATED_NETWORK();
  RelayEmulator relay({.silent = true});
  ASSERT_TRUE(relay.started());
  AgentProcess agent("0", {}, json{{"relay_host", "127.0.0.1"}}.dump());
  ASSERT_TRUE(agent.ready());
  auto client = WsClient::connect();
  ASSERT_TRUE(client && client->wait_for_response("hello"));
  ASSERT_TRUE(client->send(R"({"cmd":"remote","register":"club"})"));
  // The end of the registration is watched for in the log, checked every 100 ms for at most 15 s.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (agent.log().find("Registration not completed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(agent.log().find("Registration not completed"), std::string::npos) << agent.log();
  // Broadcasts after the relay thread ended are refused, not kept for nobody.
  ASSERT_TRUE(client->send(R"({"cmd":"remote","broadcast":{"x":1}})"));
  // The diag answer shows that the agent still serves its client after the broadcast was refused.
  ASSERT_TRUE(client->send(R"({"cmd":"diag"})"));
  EXPECT_TRUE(client->wait_for_response("diag"));
  // Stopping comes before the log check, so everything the agent wrote up to its exit is there to
  // be searched.
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_NE(agent.log().find("Peer broadcast dropped: the relay thread has ended"), std::string::npos)
      << agent.log();
}

TEST(PeerGroup, WithoutRelayHostRemoteIsLoggedOnceAndNothingIsSent) {
  BK_REQUIRE_ISOLATED_NETWORK();
  RelayEmulator relay;  // would see any registration on loopback
  ASSERT_TRUE(relay.started());
  // No configuration is passed, so there is no "relay_host", unlike in the test above.
  AgentProcess agent("0");
  ASSERT_TRUE(agent.ready());
  auto client = WsClient::connect();
  ASSERT_TRUE(client && client->wait_for_response("hello"));
  ASSERT_TRUE(client->send(R"({"cmd":"remote","register":"club"})"));
  // A second remote command of another kind gives the agent a chance to log the message twice.
  ASSERT_TRUE(client->send(R"({"cmd":"remote","broadcast":{"x":1}})"));
  ASSERT_TRUE(client->send(R"({"cmd":"diag"})"));
  ASSERT_TRUE(client->wait_for_response("diag"));
  EXPECT_EQ(agent.stop(), 0);
  const std::string log = agent.log();
  const std::string line = "Peer groups are not configured";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The search goes on one character after the first hit, so any later copy of the line would be
  // found.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
  EXPECT_TRUE(relay.members().empty());
  EXPECT_EQ(relay.changes(), 0u);
}

}  // namespace
}  // namespace bk::test
