// The head commands a client sends once a head is connected, as the frames the head
// receives: bkheadsim records every frame, the agent runs as a program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heads_fixture.h"

namespace {

using bk::test::Heads;
using nlohmann::json;
using namespace std::chrono_literals;

struct CommandCase {
  json command;  // without "sim"
  std::vector<std::string> frames;
};

// One v4 head (a head the agent streams to, head type 0 as connected "ready"), the
// cases in order: the event mask carries over from one command to the next.
TEST_F(Heads, CommandsSendTheirFrames) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const std::vector<CommandCase> cases = {
      {{{"cmd", "simevents"}, {"shots1", true}, {"shots2", true}, {"acoustic", false},
        {"power", true}, {"buttons", true}},
       {"04 8A 83 83"}},
      {{{"cmd", "simcontrol"}, {"acoustic", true}}, {"04 8A C3 C3"}},
      {{{"cmd", "simcontrol"}, {"laser1", true}, {"laser2", false}}, {"03 8D 0D"}},
      {{{"cmd", "simcontrol"}, {"red", true}, {"green", false}}, {"03 8D D0"}},
      {{{"cmd", "simcontrol"}, {"power", true}, {"led", true}}, {"04 8D C0 01"}},
      {{{"cmd", "simcontrol"}, {"servos", false}}, {"02 83"}},
      // A v4 head has no display.
      {{{"cmd", "simcontrol"}, {"oled", "clear"}, {"message", {{"top", "A"}, {"bottom", "BC"}}}}, {}},
      {{{"cmd", "simpoint"}, {"points", {{{"x", 8000}, {"y", 7000}}}}},
       {"0A 81 40 1F 58 9B 00 00 00 00"}},
      // Head 2 named but never aimed: its laser follows the point's flag.
      {{{"cmd", "simpoint"}, {"points", {{{"head", 2}, {"x", 0}, {"y", 0}, {"laser", true}}}}},
       {"0A 81 00 00 00 00 00 00 00 80", "03 8D 0A"}},
      // Gain 40 is out of range for imager 2 and not sent.
      {{{"cmd", "simconfig"},
        {"imagers", {{{"gain", 10}, {"exposure", 20}}, {{"gain", 40}}}},
        {"acoustic", 5}},
       {"05 86 00 01 0A", "05 86 00 02 14", "03 8B 05"}},
      {{{"cmd", "simimage"}, {"head", 2}, {"exposure", 30}}, {"05 86 01 02 1E"}},
      {{{"cmd", "simimage"}, {"head", 1}}, {"04 87 00 0A"}},
      {{{"cmd", "simstop"}, {"heads", 1}}, {"03 85 05"}},
      {{{"cmd", "simstop"}}, {"03 85 0F"}},
      {{{"cmd", "simhit"}, {"stop", {1, 2}}}, {"03 85 03"}},
      {{{"cmd", "simblink"}, {"heads", {1}}, {"count", 5}}, {"03 85 05", "04 8A C3 C3"}},
      {{{"cmd", "simdisconnect"}}, {"03 85 0F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    const std::size_t before = head.received().size();
    json command = c.command;
    command["sim"] = serial;
    // None of these answers the sender; the head's answer to the acoustic threshold is
    // broadcast as "acoustic_info" and may come after the next command.
    const auto answer = answer_of(client(), command);
    if (answer) {
      EXPECT_EQ(answer->value("response", ""), "acoustic_info") << *answer;
    }
    if (!c.frames.empty()) {
      EXPECT_TRUE(head.wait_for_received(c.frames.back(), 5s));
    }
    const auto received = head.received();
    const std::vector<std::string> sent(received.begin() + static_cast<std::ptrdiff_t>(before),
                                        received.end());
    EXPECT_EQ(sent, c.frames);
  }
}

// The short hardware status carries a 16-bit battery value: the "simstatus" reply and the
// "status" broadcast, both made from the same reply, read it alike.
TEST_F(Heads, ShortStatusBatteryIsSixteenBitsEverywhere) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  ASSERT_TRUE(head.control("reply 96 04 CC 90 01"));
  ASSERT_TRUE(client().send(json({{"cmd", "simstatus"}, {"sim", serial}}).dump()));
  std::optional<json> reply;
  std::optional<json> broadcast;
  client().wait_for([&](const json& v) {
    if (v.value("response", "") == "simstatus") reply = v;
    if (v.value("response", "") == "status") broadcast = v;
    return reply && broadcast;
  }, 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, json({{"response", "simstatus"}, {"battery", 400}}));
  ASSERT_TRUE(broadcast.has_value());
  EXPECT_EQ(*broadcast, json({{"response", "status"}, {"serial", serial}, {"battery", 400}}));
}

}  // namespace
