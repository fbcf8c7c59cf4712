// The trigger list, its reports, the "GM" reply decoding and gun-motion samples.
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "simulator/motion.h"
#include "simulator/trigger.h"

namespace {

using bk::TriggerAddress;
using bk::TriggerManager;
using nlohmann::json;

// store_ is shared between the fixture and manager_, so a test can look at the record list itself
// as well as at what the manager reports. The table test below leaves both unused and builds its
// own pair for each case.
class TriggerManagerTest : public ::testing::Test {
 protected:
  bk::TriggerStorePtr store_ = std::make_shared<bk::TriggerStore>();
  // Built from store_, and members are initialised in declaration order, so store_ has to stay
  // declared first.
  TriggerManager manager_{store_};
};

struct AddCase {
  const char* label;
  std::optional<TriggerAddress> first_address;
  std::string first_name;
  std::optional<TriggerAddress> second_address;
  std::string second_name;
  // One-based position returned by the second add: 1 means it landed on the existing record, 2
  // that a new one was appended. The first add goes into an empty store, so its expected position
  // is the fixed 1 in the loop.
  std::size_t second_position;
  std::size_t count;
};

TEST_F(TriggerManagerTest, AddingKeepsOneRecordPerNameOrAddress) {
  const TriggerAddress a{false, "10.0.0.5", 9192};
  const TriggerAddress a_other_port{false, "10.0.0.5", 9193};
  const TriggerAddress b{false, "10.0.0.6", 9192};
  const TriggerAddress a_v6{true, "10.0.0.5", 9192};
  // With an address, the whole address (family, ip and port) decides and the name is ignored: port
  // 9193 against 9192 gives two records although both are called "one". Without an address, the
  // name decides.
  const AddCase cases[] = {
      {"same name, no address", std::nullopt, "gun", std::nullopt, "gun", 1, 1},
      {"other name, no address", std::nullopt, "gun", std::nullopt, "gun2", 2, 2},
      {"same address, other name", a, "one", a, "two", 1, 1},
      {"same ip, other port", a, "one", a_other_port, "one", 2, 2},
      {"other ip, same name", a, "one", b, "one", 2, 2},
      {"other family", a, "one", a_v6, "one", 2, 2},
      // Without an address only the name counts, whatever the known trigger is.
      {"address then same name", a, "one", std::nullopt, "one", 1, 1},
  };
  for (const auto& c : cases) {
    // A new store per case, because a record left over from the row before would change both the
    // returned position and the count.
    auto store = std::make_shared<bk::TriggerStore>();
    TriggerManager manager(store);
    EXPECT_EQ(manager.add_trigger_device(c.first_address, c.first_name, 1, 0, std::nullopt, 0), 1u)
        << c.label;
    EXPECT_EQ(manager.add_trigger_device(c.second_address, c.second_name, 1, 0, std::nullopt, 7),
              c.second_position)
        << c.label;
    EXPECT_EQ(store->list.size(), c.count) << c.label;
    // The first name survives a match: adding "two" at the address of "one" returns position 1 and
    // leaves the record called "one".
    EXPECT_EQ(store->list.front().name, c.first_name) << c.label;
  }
}

TEST_F(TriggerManagerTest, ReportListsTriggersInOrderWithAddressOnlyForNetworkOnes) {
  // The fourth argument comes out as "status" (3 here) and the last one as "connection"; the
  // third, 4, does not show up in the report.
  manager_.add_trigger_device(TriggerAddress{false, "10.200.0.2", 9192}, "net", 4, 3,
                              std::nullopt, 0);
  manager_.add_trigger(12, 1, "client");
  manager_.add_trigger_device(std::nullopt, "local", 2, 0, json{{"x", 1}}, 13);
  // One active trigger out of three: only the one added through add_trigger counts at this point.
  // Array order matters in this comparison, while the order of members inside an object does not.
  const json expected = {
      {"response", "trigger"},
      {"count", 3},
      {"active", 1},
      {"triggers",
       {{{"name", "net"}, {"status", 3}, {"connection", 0}, {"settings", nullptr},
         {"addr", "10.200.0.2"}},
        {{"name", "client"}, {"status", 0}, {"connection", 12}, {"settings", nullptr}},
        {{"name", "local"}, {"status", 0}, {"connection", 13}, {"settings", {{"x", 1}}}}}},
      {"current", nullptr}};
  EXPECT_EQ(manager_.all_triggers_json(), expected);
  EXPECT_EQ(manager_.active_triggers_json(), (json{{"response", "gmsensors"}, {"count", 1}}));
  manager_.update_active_connections();
  // The refresh takes the connection number of each record in list order, and 0 is included, so
  // the active count goes from 1 to 3.
  EXPECT_EQ(manager_.active_list(), (std::vector<std::uint32_t>{0, 12, 13}));
  EXPECT_EQ(manager_.active_triggers_json()["count"], 3);
}

TEST_F(TriggerManagerTest, ConnectionTriggersComeAndGoWithTheActiveList) {
  manager_.add_trigger(5, 0, "a");
  manager_.add_trigger(5, 0, "b");  // already active: nothing new
  EXPECT_EQ(store_->list.size(), 1u);
  EXPECT_EQ(manager_.active_list(), std::vector<std::uint32_t>{5});
  // An unknown connection number returns false and must leave the stored record alone; the known
  // one further down removes the record and its active entry together.
  EXPECT_FALSE(manager_.remove_trigger(6));
  EXPECT_EQ(store_->list.size(), 1u);
  EXPECT_TRUE(manager_.remove_trigger(5));
  EXPECT_TRUE(store_->list.empty());
  EXPECT_TRUE(manager_.active_list().empty());
  EXPECT_FALSE(manager_.remove_trigger_device(5));
}

// For refused datagrams the kind, status and name are not compared, since the loop moves on as
// soon as the reply is empty.
struct ReplyCase {
  const char* label;
  std::vector<std::uint8_t> datagram;
  bool accepted;
  std::uint8_t kind;
  std::uint8_t status;
  std::string name;
};

// The literals passed in are split after hex escapes ("GM\x03" "7 ...") because an escape swallows
// all hex digits that follow: "\x037" would be one escape, not a byte and a digit.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TriggerReply, DecodesKindStatusAndName) {
  // Byte 2 is the kind as it stands, byte 3 the status digit, and the name runs from byte 5 to the
  // line feed; byte 4 is skipped. With three bytes received, byte 3 is zero, so 0 - 48 wraps to
  // 208, and the name is the 95 zero bytes left in the buffer. In the last row byte 4 is 0xC3, so
  // the name would begin with the continuation byte 0xA9.
  const ReplyCase cases[] = {
      {"full reply", bytes("GM\x03" "7 Quil one\nrest"), true, 3, 7, "Quil one"},
      {"status zero", bytes("GMA0 n\n"), true, 'A', 0, "n"},
      {"three bytes: status wraps", bytes("GM\x01"), true, 1, 208, std::string(95, '\0')},
      {"name without line feed runs to the buffer end", bytes("GM\x01" "1 ab"), true, 1, 1,
       "ab" + std::string(93, '\0')},
      {"two bytes", bytes("GM"), false, 0, 0, ""},
      {"wrong letters", bytes("GX\x01" "1 a\n"), false, 0, 0, ""},
      {"not UTF-8", bytes("GM\x01" "1 \xff\n"), false, 0, 0, ""},
      {"name starts inside a character", bytes("GM\x01" "1\xc3\xa9" "a\n"), false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    // The buffer is zeroed for each case and the received length passed beside it. The parser may
    // look past that length, and the expected 208 and the zero padding of the names depend on
    // those bytes being zero.
    std::array<std::uint8_t, bk::kTriggerReplySize> buffer{};
    std::copy(c.datagram.begin(), c.datagram.end(), buffer.begin());
    const auto reply = bk::parse_trigger_reply(buffer, c.datagram.size());
    ASSERT_EQ(reply.has_value(), c.accepted) << c.label;
    if (!reply) continue;
    EXPECT_EQ(reply->kind, c.kind) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
    EXPECT_EQ(reply->name, c.name) << c.label;
  }
}

TEST(TriggerReply, QueryNamesTheProductAndEndsWithLineFeed) {
  const std::string query = bk::trigger_query();
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(query.rfind("DBrask5 (", 0), 0u);
  EXPECT_EQ(query.substr(query.size() - 2), ")\n");
}

struct SampleCase {
  const char* label;
  std::array<std::int16_t, 3> values;
  double pitch;
  double cant;
};

// Turns six values into the 12 bytes from_data reads, high byte first. The cast to unsigned comes
// before the shift so that negative values split cleanly: -100 is 0xFF9C and gives FF, 9C.
std::vector<std::uint8_t> sample_bytes(const std::array<std::int16_t, 6>& values) {
  std::vector<std::uint8_t> out;
  for (const auto v : values) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  }
  return out;
}

TEST(MotionSample, PitchAndCantFromBigEndianValues) {
  constexpr double half_pi = std::numbers::pi / 2;
  // The angles are in radians and agree with atan2(second, first) for pitch and atan2(third,
  // first) for cant. That explains the odd rows: all zeros give 0, and a first value of -1 with
  // zeros gives pi for both. For {1000, 0, -1000} the cant is atan2(-1000, 1000), or -pi/4.
  const SampleCase cases[] = {
      {"all zero", {0, 0, 0}, 0.0, 0.0},
      {"straight up", {0, 100, 0}, half_pi, 0.0},
      {"straight down, canted", {0, -100, 5}, -half_pi, half_pi},
      {"level", {1000, 0, -1000}, 0.0, -std::numbers::pi / 4},
      {"negative first value", {-1, 0, 0}, std::numbers::pi, std::numbers::pi},
      {"large values", {0x1234, 0x1234, -0x1234}, std::numbers::pi / 4, -std::numbers::pi / 4},
  };
  for (const auto& c : cases) {
    const auto data = sample_bytes({c.values[0], c.values[1], c.values[2], 7, 8, 9});
    const auto sample = bk::MotionSample::from_data(data);
    ASSERT_TRUE(sample.has_value()) << c.label;
    EXPECT_EQ(sample->values[0], c.values[0]) << c.label;
    // The sixth value sits in the last two bytes, so this shows that the whole sample was read and
    // not just the three values the angles use.
    EXPECT_EQ(sample->values[5], 9) << c.label;
    EXPECT_DOUBLE_EQ(sample->pitch(), c.pitch) << c.label;
    EXPECT_DOUBLE_EQ(sample->cant(), c.cant) << c.label;
    EXPECT_EQ(sample->rotation(), 0.0) << c.label;
  }
}

TEST(MotionSample, ShortDataIsAnError) {
  // One byte short of six 16-bit values.
  const std::vector<std::uint8_t> eleven(11, 0);
  EXPECT_FALSE(bk::MotionSample::from_data(eleven).has_value());
}

TEST(MotionSample, MotionMessageShape) {
  // A first value of 0 and a second of 5 give a pitch of pi/2, so "p" can be told apart from "c"
  // and "r", which are both 0.
  const auto sample = bk::MotionSample::from_data(sample_bytes({0, 5, 0, 0, 0, 0}));
  ASSERT_TRUE(sample.has_value());
  const json message = bk::motion_json("SIM1", *sample);
  EXPECT_EQ(message["response"], "motion");
  EXPECT_EQ(message["serial"], "SIM1");
  EXPECT_DOUBLE_EQ(message["p"].get<double>(), std::numbers::pi / 2);
  EXPECT_EQ(message["c"], 0.0);
  EXPECT_EQ(message["r"], 0.0);
  ASSERT_TRUE(message["t"].is_object());
  EXPECT_TRUE(message["t"]["secs"].is_number_integer());
  EXPECT_TRUE(message["t"]["nanos"].is_number_integer());
}

}  // namespace
