// The wire form of everything the agent sends, and the event records' invariants.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/event.h"
#include "common/message.h"

namespace bk {
namespace {

// json_f32() keeps the short form of a float: 1.2f widened to double would print as
// 1.2000000476837158, and the wire must show 1.2. Whole numbers keep their fraction, so 16.0f is
// sent as 16.0. NaN and both infinities become null, since JSON has no form for them.
TEST(MessageToString, CompactSortedNonFiniteAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    const char* wire;
  } cases[] = {
      {json::parse(R"({"response":"x","b":1,"a":2})"), R"({"a":2,"b":1,"response":"x"})"},
      // Byte order, not alphabetical: capitals and "_" sort before lower case.
      {json{{"b", 1}, {"B", 2}, {"_", 3}, {"a", 4}}, R"({"B":2,"_":3,"a":4,"b":1})"},
      {json{{"n", std::nan("")}, {"i", inf}, {"m", -inf}}, R"({"i":null,"m":null,"n":null})"},
      {json{{"f", 0.1}, {"big", 1e300}, {"neg", -2}, {"u", 4294967295u}},
       R"({"big":1e+300,"f":0.1,"neg":-2,"u":4294967295})"},
      {json{{"f32", json_f32(1.2f)}, {"g", json_f32(-0.3f)}, {"h", json_f32(16.0f)}},
       R"({"f32":1.2,"g":-0.3,"h":16.0})"},
      {json{{"s", "quote\" back\\ tab\t nl\n"}}, R"({"s":"quote\" back\\ tab\t nl\n"})"},
      {json("!close"), R"("!close")"},
      {json{{"deep", {{"z", {1, 2}}, {"a", nullptr}}}}, R"({"deep":{"a":null,"z":[1,2]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(Message::to_string(c.value), c.wire);
  }
}

// The byte 0xFF cannot occur in UTF-8, and a plain dump() of nlohmann::json throws on it. Here it
// must come out as the replacement character U+FFFD, the bytes EF BF BD.
TEST(MessageToString, InvalidUtf8IsReplacedNotFatal) {
  const json value = {{"s", std::string("ok\xff")}};
  EXPECT_EQ(Message::to_string(value), "{\"s\":\"ok\xEF\xBF\xBD\"}");
}

// The number passed to make() goes into the message's id and not onto the wire. control_servers()
// and p2p() do the reverse: their number is sent as "source" and the id stays 0.
TEST(MessageConstructors, BuildTheDocumentedShapes) {
  struct Case {
    Message message;
    const char* wire;
    MessageTarget target;
    std::uint32_t id;
  } cases[] = {
      {Message::make("hello", 7), R"({"response":"hello"})", MessageTarget::ToClients, 7},
      {Message::from_json({{"a", 1}}, 0), R"({"a":1})", MessageTarget::ToClients, 0},
      {Message::request_diagnostics(), R"({"req":"diag"})", MessageTarget::ToServer, 0},
      {Message::control_servers(105, {{"http", "start"}}),
       R"({"control":{"http":"start"},"req":"ctrl","source":105})", MessageTarget::ToServer, 0},
      {Message::p2p(9, {{"register", 1}}), R"({"data":{"register":1},"req":"p2p","source":9})",
       MessageTarget::ToServer, 0},
      {Message::to_remotes({{"x", 1}}), R"({"x":1})", MessageTarget::ToRemotes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(Message::to_string(c.message.value), c.wire);
    EXPECT_EQ(c.message.target, c.target);
    EXPECT_EQ(c.message.id, c.id);
  }
}

// Zero stands for no source. The two connection events and forward_message() are also given an id,
// 101 to 103, yet source() must return 0 for them.
TEST(EventSource, OnlyClientMessagesHaveOne) {
  EXPECT_EQ(Event::client_message(json::object(), 104).source(), 104u);
  const Event others[] = {
      Event::connection_started_message(101, json::array()),
      Event::connection_closed_message(102, json::array()),
      Event::agent_discovered_event("10.0.0.2:11717", "host:{}"),
      Event::trigger_message(),
      Event::internal_message(nullptr, InternalKind::CloseAgent),
      Event::forward_message(103, json::object()),
      Event::simulator_event("S1", {1, 2}),
      Event::simulator_play_event("S1", 3),
      Event::image_data_event("key", std::vector<std::uint8_t>{1}),
  };
  // The index of the variant's alternative is printed because nothing else would tell which event
  // in the list failed.
  for (const auto& e : others) EXPECT_EQ(e.source(), 0u) << e.message.index();
}

// An absent flag and a false one are kept apart in the argument but give the same result: reset is
// false.
TEST(EventVornMessage, ResetOnlyWhenFlagPresentAndTrue) {
  const std::pair<std::optional<bool>, bool> cases[] = {
      {std::nullopt, false}, {false, false}, {true, true}};
  for (const auto& [flag, reset] : cases) {
    const Event event = Event::vorn_message({{"response", "vorn"}}, flag);
    // std::get throws if the event holds another alternative, so a wrong event type fails the test
    // here and its fields are not read.
    const auto& internal = std::get<InternalMessage>(event.message);
    EXPECT_EQ(internal.kind, InternalKind::VornMessage);
    EXPECT_EQ(internal.reset, reset);
  }
  // internal_message() takes no flag, so an event made that way must leave reset at false.
  EXPECT_FALSE(std::get<InternalMessage>(
                   Event::internal_message(nullptr, InternalKind::SimulatorBroadcast).message)
                   .reset);
}

}  // namespace
}  // namespace bk
