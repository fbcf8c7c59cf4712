// Heads as a user meets them: bkheadsim on pseudo-terminals named with --port, the
// bkagent program (WebSocket only), and a WebSocket client sending the head commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "heads_fixture.h"

namespace {

using bk::test::Heads;
using bk::test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

// One emulated model and what a search must report for it. The bootloader field is json so that it
// can hold null for a head running its normal firmware.
struct ModelCase {
  const char* model;
  int unit_type;
  int mcu;
  json bootloader;
};

// Uses WithParamInterface because Heads already derives from testing::Test; TestWithParam would
// bring in a second Test base.
class HeadModels : public Heads, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(HeadModels, SearchDescribesTheHead) {
  const auto& c = GetParam();
  add_head(c.model);
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json found = search();
  // Fatal, because the entry is indexed next; the whole answer is printed to show what was found
  // instead.
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  const json& head = found["simulators"][0];
  EXPECT_TRUE(head["serial"].get<std::string>().starts_with("BK")) << head;
  EXPECT_EQ(head["response"], "simulator");
  EXPECT_EQ(head["unit_type"], c.unit_type) << head;
  EXPECT_EQ(head["mcu"], c.mcu) << head;
  EXPECT_EQ(head["bootloader"], c.bootloader) << head;
  EXPECT_EQ(head["connection_type"], "Usb");
  EXPECT_EQ(head["alt_connection_types"], json::array());
  // State 1 is a head that was found but not connected; the tests below see 2 while calibration is
  // being read and 4 once the head is ready.
  EXPECT_EQ(head["state"], 1);
  EXPECT_EQ(head["usb_vid"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Models, HeadModels,
    testing::Values(ModelCase{"v4", 4, 0, nullptr}, ModelCase{"v5m5", 5, 0, nullptr},
                    ModelCase{"v5m6", 6, 0, nullptr}, ModelCase{"v5m6id", 6, 0, nullptr},
                    ModelCase{"tolva", 0xFF, 0, nullptr},
                    // Found through its error reply and bootloader status: kept for firmware.
                    ModelCase{"bootloader", 0xFF, 0x1E, 3}),
    [](const auto& info) { return std::string(info.param.model); });

// start_agent names the ports in the order the heads were added, so the first one added is the one
// a limited search should open. The other must not receive a single frame, which shows that its
// port was not even probed.
TEST_F(Heads, LimitOneOpensOnlyTheFirstHead) {
  add_head("v5m6id", {"--device-id", "1"});
  auto& second = add_head("v5m6id", {"--device-id", "2"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json found = search({{"limit", 1}});
  EXPECT_EQ(found["simulators"].size(), 1u) << found;
  EXPECT_TRUE(second.received().empty());
  // With the table full, a second limited search leaves it alone.
  EXPECT_EQ(search({{"limit", 1}})["simulators"].size(), 1u);
  EXPECT_TRUE(second.received().empty());
  // Without a limit both heads are found: their device ids tell them apart.
  EXPECT_EQ(search()["simulators"].size(), 2u);
}

// Without device ids the agent can't tell two heads of the same model apart, so it takes the
// second port for another link to the first head and lists it under alt_connection_types.
TEST_F(Heads, TwoLinksWithoutDeviceIdAreOneHead) {
  add_head("v5m6");
  add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json found = search();
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  EXPECT_EQ(found["simulators"][0]["alt_connection_types"], json::array({"Usb"}));
}

TEST_F(Heads, ConnectTwiceIsRefused) {
  add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  // Refused because the head is already connected. The request further down names no head at all
  // and gets a different message.
  const auto second = answer_of(client(), {{"cmd", "simconnect"}, {"sim", serial}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["response"], "agenterror");
  EXPECT_EQ((*second)["msg"], "unknown error");
  const auto missing = answer_of(client(), {{"cmd", "simconnect"}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)["msg"], "missing parameters");
}

TEST_F(Heads, ConnectWithoutReadyRequestsTheStatus) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  // Unanswered, the status request leaves the head reading its calibration.
  ASSERT_TRUE(head.control("reply 84 none"));
  const auto answer = answer_of(client(), {{"cmd", "simconnect"}, {"sim", serial}});
  EXPECT_FALSE(answer.has_value());
  // With "search" set to "false" the command lists the table as it stands, so the check doesn't
  // disturb the head. State 2 lasts here because the status reply is suppressed.
  EXPECT_EQ(search({{"search", "false"}})["simulators"][0]["state"], 2);
  EXPECT_TRUE(head.wait_for_received("02 84", 5s));
}

TEST_F(Heads, ConnectionDetailsOfAUsbHead) {
  add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const auto answer = answer_of(client(), {{"cmd", "simconnection"}, {"sim", serial}});
  ASSERT_TRUE(answer.has_value());
  // The whole answer is compared, so "addr" must be present as null for a head that has no WiFi
  // address.
  EXPECT_EQ(*answer, (json{{"addr", nullptr}, {"response", "simconnection"}, {"type", "USB"}}));
}

TEST_F(Heads, ConnectionDetailsOfAHeadOnWifi) {
  add_head("v5m6", {"--wifi-addr", "10.1.2.3"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const auto answer =
      answer_of(client(), {{"cmd", "simconnection"}, {"sim", serial}, {"reply", "where"}});
  ASSERT_TRUE(answer.has_value());
  // The type names the link in use, which remains USB even though the head reports a WiFi address.
  // "reply" replaces the name in "response".
  EXPECT_EQ(*answer, (json{{"addr", "10.1.2.3"}, {"response", "where"}, {"type", "USB"}}));
}

TEST_F(Heads, StatusReportsTheBattery) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  // Sets the head's reply to command 96. The first byte is the length and the third is the battery
  // level, so the client must see 0x50, which is 80.
  ASSERT_TRUE(head.control("reply 96 03 CC 50"));
  auto answer = answer_of(client(), {{"cmd", "simstatus"}, {"sim", serial}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (json{{"battery", 0x50}, {"response", "simstatus"}}));
  // Too short to carry a battery level.
  ASSERT_TRUE(head.control("reply 96 02 CC"));
  answer = answer_of(client(), {{"cmd", "simstatus"}, {"sim", serial}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["msg"], "unknown error");
}

TEST_F(Heads, HeadOnTheNetwork) {
  add_head("v5m6", {"--tcp", "127.0.0.2", "--wifi-addr", "127.0.0.2"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json found = search();
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  EXPECT_EQ(found["simulators"][0]["connection_type"], "WiFi");
  EXPECT_EQ(found["simulators"][0]["unit_type"], 6);
  const std::string serial = found["simulators"][0]["serial"];
  connect_head(client(), serial);
  const auto answer = answer_of(client(), {{"cmd", "simconnection"}, {"sim", serial}});
  ASSERT_TRUE(answer.has_value());
  // The type is WiFi here because the agent reached the head over TCP; the same address on a head
  // attached by USB gives "USB".
  EXPECT_EQ(*answer, (json{{"addr", "127.0.0.2"}, {"response", "simconnection"}, {"type", "WiFi"}}));
}

// Connect, disconnect, search, connect again: a disconnected head is announced to every
// client, keeps its name when its port is found again, and comes up a second time, both
// when a search comes first and when "simconnect" is sent straight away.
TEST_F(Heads, ReconnectCycle) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto watcher = connect_client();
  ASSERT_TRUE(watcher);
  const std::string serial = only_head();
  // Gives -1 for a head that isn't listed, a value that matches none of the states checked below.
  const auto state_of = [&](const json& list) {
    for (const auto& entry : list["simulators"]) {
      if (entry["serial"] == serial) return entry["state"].get<int>();
    }
    return -1;
  };
  connect_head(client(), serial);
  // State 4 is reached at once because connect_head sends "ready", which skips bring-up.
  EXPECT_EQ(state_of(search({{"search", "false"}})), 4);
  for (const bool search_first : {true, false}) {
    SCOPED_TRACE(search_first ? "search, then connect" : "connect at once");
    const auto answer = answer_of(client(), {{"cmd", "simdisconnect"}, {"sim", serial}});
    EXPECT_FALSE(answer.has_value()) << *answer;
    const auto announced = watcher->wait_for([&](const json& v) {
      // The response is tested first, since state_of reads a list that other messages don't carry.
      return v.value("response", "") == "simulators" && state_of(v) == 1;
    }, 10s);
    EXPECT_TRUE(announced.has_value()) << "the disconnect reached no other client";

    if (search_first) {
      const json found = search();
      ASSERT_EQ(found["simulators"].size(), 1u) << found;
      EXPECT_EQ(found["simulators"][0]["serial"], serial) << "found again under a new name";
    }
    // Counted before connecting, so that stop frames from the disconnect or from the previous
    // round can't satisfy the check below.
    const std::size_t before = head.received().size();
    connect_head(client(), serial);
    EXPECT_EQ(state_of(search({{"search", "false"}})), 4);
    // The head itself hears from the agent again, over its new link.
    ASSERT_TRUE(client().send(json{{"cmd", "simstop"}, {"sim", serial}}.dump()));
    bool heard = false;
    // Polls for up to 5 seconds, 500 times 10 ms, because only frames after the mark count. The
    // min keeps the start within the list should it be shorter than before.
    for (int i = 0; i < 500 && !heard; ++i) {
      const auto frames = head.received();
      heard = std::find(frames.begin() + static_cast<std::ptrdiff_t>(std::min(before, frames.size())),
                        frames.end(), "03 85 0F") != frames.end();
      if (!heard) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(heard) << "no stop reached the head after it was connected again";
  }
}

// No head is needed: the agent passes the client's own fields on to the others, with "cmd" dropped
// and "response" set to "simulator".
TEST_F(Heads, SimstateIsBroadcast) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto other = connect_client();
  ASSERT_TRUE(client().send(R"({"cmd":"simstate","state":"plugged","connected":true})"));
  const auto seen = other->wait_for_response("simulator");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (json{{"connected", true}, {"response", "simulator"}, {"state", "plugged"}}));
}

// The frames of a head's power-down, in order.
const std::vector<std::string> kPowerDown{
    "03 85 0F",                       // stop both targets
    "0A 81 28 23 20 1C 28 23 20 1C",  // park both servos, lasers off
    "04 8A 00 00",                    // acoustic release off
    "03 8D 4C",
    "02 83",                          // stop the servos
    "03 85 0F",
    "03 8D 4C",
};

TEST_F(Heads, ClosingTheOpenerPowersItsOnlyHeadDown) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  auto opener = connect_client();
  connect_head(*opener, serial);
  const std::size_t before = head.received().size();
  opener->drop();
  // The table forgets the head at once; the head's worker then powers it down, and the
  // second "03 8D 4C" ends that.
  const auto table = [&] { return search({{"search", "false"}})["simulators"]; };
  for (int i = 0; i < 50 && !table().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(table().empty());
  const auto tail = [&] {
    const auto received = head.received();
    return std::vector<std::string>(received.begin() + static_cast<std::ptrdiff_t>(before),
                                    received.end());
  };
  for (int i = 0; i < 100 && tail().size() < kPowerDown.size(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tail(), kPowerDown);
}

// The agent tells the remaining clients of a closed connection once the close has been
// handled (the heads' part of it handed to their workers).
void wait_until_closed_is_told(bk::test::WsClient& client, std::uint32_t id) {
  const auto told = client.wait_for([&](const json& v) {
    return v.value("response", "") == "clients" && v.value("closed_connection", 0u) == id;
  }, 10s);
  ASSERT_TRUE(told.has_value()) << "the close of connection " << id << " was never told";
}

// The frames a head received after the first `before`, up to a status request sent now
// to every head listed: an answer comes after its head has taken every frame the agent
// sent it before.
std::vector<std::string> frames_up_to_status(bk::test::HeadEmulator& head, std::size_t before,
                                             bk::test::WsClient& client, const json& listed) {
  for (const auto& entry : listed) {
    EXPECT_TRUE(client.send(json({{"cmd", "simstatus"}, {"sim", entry["serial"]}}).dump()));
    EXPECT_TRUE(client.wait_for_response("simstatus", 10s).has_value());
  }
  const auto frames = head.received();
  return {frames.begin() + static_cast<std::ptrdiff_t>(std::min(before, frames.size())), frames.end()};
}

TEST_F(Heads, ClosingLeavesHeadsOfOthersAndPairsAlone) {
  auto& first = add_head("v5m6id", {"--device-id", "1"});
  add_head("v5m6id", {"--device-id", "2"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json found = search();
  ASSERT_EQ(found["simulators"].size(), 2u);
  auto [opener, opener_id] = session_->join();
  ASSERT_TRUE(opener);
  for (const auto& head : found["simulators"]) connect_head(*opener, head["serial"]);
  const std::size_t before = first.received().size();
  // With two heads in the table nothing is closed.
  opener->drop();
  ASSERT_NO_FATAL_FAILURE(wait_until_closed_is_told(client(), opener_id));
  EXPECT_EQ(search({{"search", "false"}})["simulators"].size(), 2u);
  EXPECT_EQ(frames_up_to_status(first, before, client(), found["simulators"]),
            std::vector<std::string>{"02 96"});
}

TEST_F(Heads, ClosingAnotherClientLeavesTheHeadConnected) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const std::size_t before = head.received().size();
  auto [bystander, bystander_id] = session_->join();
  ASSERT_TRUE(bystander);
  bystander->drop();
  ASSERT_NO_FATAL_FAILURE(wait_until_closed_is_told(client(), bystander_id));
  const json table = search({{"search", "false"}})["simulators"];
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0]["state"], 4);
  EXPECT_EQ(frames_up_to_status(head, before, client(), table), std::vector<std::string>{"02 96"});
}

TEST_F(Heads, HeadVanishingMidCommandGivesAnErrorAndTheAgentGoesOn) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  auto other = connect_client();
  // With the reply suppressed the command stays pending. Waiting for 02 9F before "vanish" makes
  // sure that the link breaks in the middle of the command and not before it.
  ASSERT_TRUE(head.control("reply 9F none"));
  // Sent directly, because answer_of would block waiting for its "info" before the head could be
  // made to vanish.
  ASSERT_TRUE(client().send(json({{"cmd", "simconnection"}, {"sim", serial}}).dump()));
  ASSERT_TRUE(head.wait_for_received("02 9F", 5s));
  ASSERT_TRUE(head.control("vanish"));
  const auto error = client().wait_for_response("agenterror", 10s);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["msg"], "unknown error");
  // The head is reported gone and the agent answers everybody as before.
  const auto gone = other->wait_for([](const json& v) {
    return v.value("response", "") == "simulator" && v.value("state", "") == "unplugged";
  }, 10s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ((*gone)["serial"], serial);
  ASSERT_TRUE(other->send(R"(["info"])"));
  EXPECT_TRUE(other->wait_for_response("info!!").has_value());
  // The entry is removed from the table, unlike after "simdisconnect", which keeps the head listed
  // in state 1.
  EXPECT_TRUE(search({{"search", "false"}})["simulators"].empty());
}

TEST_F(Heads, SilentHeadTimesOutWithAnError) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  ASSERT_TRUE(head.control("reply 9F none"));
  // Answers come in order, so the "info" that answer_of sends is held up until the command has
  // timed out. The agent's timeout therefore has to fit within the 30 seconds answer_of allows.
  const auto answer = answer_of(client(), {{"cmd", "simconnection"}, {"sim", serial}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["msg"], "unknown error");
  // Still connected: a later command is answered.
  ASSERT_TRUE(head.control("reply 9F default"));
  // Sent without connecting again: a timeout ends the command but must leave the link open, or
  // this request would fail.
  const auto details = answer_of(client(), {{"cmd", "simconnection"}, {"sim", serial}});
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ((*details)["response"], "simconnection");
}

}  // namespace
