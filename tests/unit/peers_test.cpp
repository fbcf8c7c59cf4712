// The peer group's pure pieces: relay reply lines, member addresses, membership changes,
// ping timing, the sender filter and the bounded member queues.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/peers/datagram_filter.h"
#include "server/peers/datagram_queue.h"
#include "server/peers/member_address.h"
#include "server/peers/membership_diff.h"
#include "server/peers/peer_group.h"
#include "server/peers/relay_reply.h"

namespace bk::peers {
namespace {

using nlohmann::json;

// Flattens the parsed variant into one string so that the table can compare results as text.
// Alternatives without a branch of their own end up as "ignored", and a router line without an
// address shows "(none)".
std::string describe(const ReplyLine& line) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, MembershipLine>) return "members " + value.membership.dump();
        if constexpr (std::is_same_v<T, MembershipError>) return "members error";
        if constexpr (std::is_same_v<T, ChallengeLine>)
          return "challenge " + value.challenge + " " + std::to_string(value.port);
        if constexpr (std::is_same_v<T, RouterLine>)
          return "router " + value.member_id + " " + value.address.value_or("(none)");
        if constexpr (std::is_same_v<T, EndLine>) return "end";
        return "ignored";
      },
      line);
}

TEST(RelayReplyLine, EachFirstCharacterMeansItsAction) {
  // After "*", JSON that is not an object is ignored, while text that does not parse is reported
  // as an error. A challenge needs both a word and a port made of digits only and no larger than
  // 65535, so 70000 and 20x1 are ignored; runs of blanks and tabs count as one separator.
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {R"(*{"a":{"port":1}})", R"(members {"a":{"port":1}})"},
      {"*[1,2]", "ignored"},
      {"*{not json", "members error"},
      {"C abc 2001", "challenge abc 2001"},
      {"C   abc\t2001  ", "challenge abc 2001"},
      {"C abc", "ignored"},
      {"C", "ignored"},
      {"C abc 70000", "ignored"},
      {"C abc 20x1", "ignored"},
      {"+17 10.1.2.3 ", "router 17 10.1.2.3"},
      {"+17", "router 17 (none)"},
      {"-", "end"},
      {"-anything", "end"},
      {"hello", "ignored"},
      {"", "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe(parse_reply_line(c.line)), c.expected);
  }
}

TEST(RelayLineBuffer, HandsOutLinesSplitAnywhereAndDropsBadUtf8) {
  // Three lines come out. The empty line is skipped without being counted, the one with invalid
  // UTF-8 is counted as dropped, and "partial" is held back because no newline ends it.
  const std::string stream = "+1 10.0.0.1\n\n\xff\xfe bad\n*{}\n-\npartial";
  // Tries each split point, both ends included, and drains the buffer between the two halves. A
  // line cut in the middle must therefore survive a next_line call that finds nothing complete,
  // and the bad line must be counted once even when cut.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    LineBuffer buffer;
    std::vector<std::string> lines;
    buffer.append(stream.substr(0, cut));
    while (auto line = buffer.next_line()) lines.push_back(*line);
    buffer.append(stream.substr(cut));
    while (auto line = buffer.next_line()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"+1 10.0.0.1", "*{}", "-"}));
    EXPECT_EQ(buffer.dropped(), 1u);
  }
}

TEST(ResolveAddr, NeedsHostTextAndUnsignedPortAndNotOwnUuid) {
  // A port above 16 bits is wrapped, not refused: 70000 & 0xffff is 4464. A negative port is
  // refused instead of wrapped, and so is a port given as text. The entry with the caller's own
  // uuid gives no address even though its data is valid.
  const struct {
    std::string uuid;
    json info;
    std::optional<MemberAddress> expected;
  } cases[] = {
      {"b", {{"host", "1.2.3.4"}, {"port", 5000}}, MemberAddress{"1.2.3.4", 5000}},
      {"b", {{"host", "1.2.3.4"}, {"port", 70000}}, MemberAddress{"1.2.3.4", 70000 & 0xffff}},
      {"me", {{"host", "1.2.3.4"}, {"port", 5000}}, std::nullopt},
      {"b", {{"host", "1.2.3.4"}, {"port", -1}}, std::nullopt},
      {"b", {{"host", "1.2.3.4"}, {"port", "5000"}}, std::nullopt},
      {"b", {{"host", 7}, {"port", 5000}}, std::nullopt},
      {"b", {{"port", 5000}}, std::nullopt},
      {"b", json::array({"1.2.3.4", 5000}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.dump());
    EXPECT_EQ(resolve_addr("me", c.uuid, c.info), c.expected);
  }
}

TEST(PlanContact, SharedRouterThenDirectThenHolePunch) {
  // host is the member's public address and ip lists its local ones. A router equal to host means
  // both sides sit behind the same one, so the first local address is used.
  const json shared{{"host", "9.9.9.9"}, {"port", 1}, {"ip", {"192.168.1.5", "10.0.0.5"}}};
  const struct {
    std::optional<std::string> router;
    json info;
    std::optional<std::string> address;
    bool direct;
  } cases[] = {
      {"9.9.9.9", shared, "192.168.1.5", false},
      {"8.8.8.8", shared, std::nullopt, false},
      {std::nullopt, shared, std::nullopt, false},
      {"9.9.9.9", {{"host", "9.9.9.9"}, {"ip", json::array()}}, std::nullopt, false},
      {"9.9.9.9", {{"host", "9.9.9.9"}, {"ip", {5}}}, std::nullopt, false},
      {std::nullopt, {{"direct", true}}, "7.7.7.7", true},
      {std::nullopt, {{"direct", "yes"}}, std::nullopt, false},
      {"9.9.9.9", {{"host", "9.9.9.9"}, {"ip", {"192.168.1.5"}}, {"direct", true}}, "192.168.1.5",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.dump() + " router " + c.router.value_or("none"));
    // The second argument is the address used for a direct member when no shared router supplies
    // one. Direct requires the JSON value true, so "yes" does not count. In the last case both
    // rules apply: the local address wins and direct is still set. With neither, the plan has no
    // address.
    const ContactPlan plan = plan_contact(c.router, "7.7.7.7", c.info);
    EXPECT_EQ(plan.address, c.address);
    EXPECT_EQ(plan.direct, c.direct);
  }
}

TEST(MembershipDiff, AddsRemovesAndReplacesMovedMembers) {
  const auto entry = [](const char* host, int port) { return json{{"host", host}, {"port", port}}; };
  using Known = std::map<std::string, std::optional<MemberAddress>>;
  // The expected lists stand in the order added, replaced, removed. A moved member appears only
  // under replaced, not also as removed and added, and the caller's own entry appears in none of
  // them.
  const struct {
    std::string name;
    // An empty address marks a member with no published address to compare, so a new host or port
    // in the membership does not replace it. It is still removed once its entry is gone.
    Known known;
    json membership;
    MembershipDiff expected;
  } cases[] = {
      {"new member and self", {}, {{"me", entry("1.1.1.1", 1)}, {"b", entry("2.2.2.2", 2)}},
       {{"b"}, {}, {}}},
      {"unchanged", {{"b", MemberAddress{"2.2.2.2", 2}}}, {{"b", entry("2.2.2.2", 2)}}, {}},
      {"port moved", {{"b", MemberAddress{"2.2.2.2", 2}}}, {{"b", entry("2.2.2.2", 3)}},
       {{}, {"b"}, {}}},
      {"host moved", {{"b", MemberAddress{"2.2.2.2", 2}}}, {{"b", entry("2.2.2.3", 2)}},
       {{}, {"b"}, {}}},
      {"gone", {{"b", MemberAddress{"2.2.2.2", 2}}, {"c", std::nullopt}}, {{"me", entry("1.1.1.1", 1)}},
       {{}, {}, {"b", "c"}}},
      {"unusable entry counts as gone", {{"b", MemberAddress{"2.2.2.2", 2}}}, {{"b", {{"host", 1}}}},
       {{}, {}, {"b"}}},
      {"direct member keeps its own address", {{"b", std::nullopt}}, {{"b", entry("2.2.2.2", 2)}}, {}},
      {"not an object", {{"b", MemberAddress{"2.2.2.2", 2}}}, json::array(), {{}, {}, {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto diff = diff_membership("me", c.known, c.membership);
    EXPECT_EQ(diff.added, c.expected.added);
    EXPECT_EQ(diff.replaced, c.expected.replaced);
    EXPECT_EQ(diff.removed, c.expected.removed);
  }
}

TEST(PeerGroupPing, SendsOnlyWhenMoreThanTheIntervalHasPassed) {
  using namespace std::chrono_literals;
  // Time is passed in, so the test needs no waiting and the steps can sit one millisecond either
  // side of the limit.
  const PeerGroup::Clock::time_point start{};
  PeerGroup group(nullptr, {"127.0.0.1", 2001}, start);
  // The steps share one group, so their order matters. Exactly 10 s after the start is not enough,
  // 10'001 ms is. The next interval runs from that ping: 20'001 ms is exactly 10 s later and stays
  // silent, 20'002 ms pings.
  const struct {
    std::chrono::milliseconds at;
    bool pings;
  } steps[] = {
      {0ms, false}, {10'000ms, false}, {10'001ms, true}, {15'000ms, false},
      {20'001ms, false}, {20'002ms, true}, {20'003ms, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(group.ping(start + step.at), step.pings);
  }
}

TEST(PeerGroupMessages, PingsCountAndP2pObjectsPassUnchanged) {
  PeerGroup group(nullptr, {"127.0.0.1", 2001}, {});
  // One group handles the whole table, so ping_count is a running total and not a count per case.
  // Pings are counted but yield nothing to the caller, with or without a final newline. A p2p
  // message is handed on as the complete object, "response" included; the last text lacks its
  // closing brace and is dropped like other unparsable data.
  const struct {
    std::string data;
    std::optional<json> yielded;
    std::uint32_t ping_count;
  } cases[] = {
      {R"({"from":"x","request":"ping"})" "\n", std::nullopt, 1},
      {R"({"request":"ping"})", std::nullopt, 2},
      {R"({"request":"other"})", std::nullopt, 2},
      {R"({"response":"p2p","p2p":{"k":[1,2]}})", json{{"response", "p2p"}, {"p2p", {{"k", {1, 2}}}}}, 2},
      {R"({"something":1})", std::nullopt, 2},
      {R"([1])", std::nullopt, 2},
      {"not json", std::nullopt, 2},
      {R"({"response":"p2p","p2p":1)", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(group.process_message({c.data, true}), c.yielded);
    EXPECT_EQ(group.ping_count(), c.ping_count);
  }
}

TEST(PeerGroupUuid, IsLowerCaseVersionFourAndFresh) {
  const std::string first = random_uuid();
  // Has to stop the test on failure, since the fixed positions read below exist only in a string
  // of full length.
  ASSERT_EQ(first.size(), 36u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(first[i], '-');
    } else {
      // isxdigit also accepts A to F, so capitals are ruled out separately.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) && !std::isupper(first[i]));
    }
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant's two top bits are 10, which leaves only 8, 9, a or b.
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
  EXPECT_NE(random_uuid(), first);
}

TEST(DatagramFilter, AcceptsTheRelayPortAndKnownMembersOnly) {
  DatagramFilter filter({"10.0.0.1", 2001});
  filter.allow_host("10.0.0.7");
  filter.allow_host("10.0.0.8");
  // Hosts are counted, not just remembered: two allows and one forget leave one, so the host still
  // passes. This matters when two members share an address and only one of them leaves.
  filter.allow_host("10.0.0.8");
  filter.forget_host("10.0.0.8");  // still listed once
  filter.allow_host("10.0.0.9");
  filter.forget_host("10.0.0.9");
  const struct {
    net::Endpoint sender;
    bool accepted;
  } cases[] = {
      {{"10.0.0.1", 2001}, true}, {{"10.0.0.1", 2000}, false}, {{"10.0.0.7", 40000}, true},
      {{"10.0.0.8", 1}, true},    {{"10.0.0.9", 1}, false},    {{"10.0.0.2", 2001}, false},
  };
  // Tracks the filter's own running total, which must rise by one for a refused sender and stay as
  // it is for an accepted one.
  std::size_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender.text());
    EXPECT_EQ(filter.accept(c.sender), c.accepted);
    if (!c.accepted) ++dropped;
    EXPECT_EQ(filter.dropped(), dropped);
  }
}

TEST(DatagramQueue, KeepsTheNewestWhenFull) {
  DatagramQueue queue("test");
  // Five more than fit: messages 0 to 4 are pushed out, so the oldest one left is "5" and the last
  // one pushed is still there.
  const std::size_t pushed = DatagramQueue::kCapacity + 5;
  for (std::size_t i = 0; i < pushed; ++i) queue.push({std::to_string(i), true});
  EXPECT_EQ(queue.dropped(), 5u);
  std::vector<std::string> left;
  while (auto message = queue.pop()) left.push_back(message->data);
  // Stops the test on a wrong size, because front and back on an empty vector are undefined.
  ASSERT_EQ(left.size(), DatagramQueue::kCapacity);
  EXPECT_EQ(left.front(), "5");
  EXPECT_EQ(left.back(), std::to_string(pushed - 1));
  EXPECT_TRUE(queue.empty());
}

// The reader clears its wake-up, then empties the queue: every push after the clear must
// leave the wake-up signalled, or the reader would sleep past that datagram.
TEST(DatagramQueue, EveryPushSignalsTheReadersWakeUp) {
  auto made = net::WakeUp::make();
  ASSERT_TRUE(made);
  auto wake_up = std::make_shared<const net::WakeUp>(std::move(*made));
  const auto signalled = [&] {
    pollfd ready{wake_up->fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  };
  DatagramQueue queue("test", wake_up);
  EXPECT_FALSE(signalled());
  queue.push({"one", false});
  EXPECT_TRUE(signalled());
  wake_up->clear();
  EXPECT_FALSE(signalled());
  // Pushed while the reader was looking at the queue: signalled again.
  ASSERT_TRUE(queue.pop());
  queue.push({"two", false});
  queue.push({"three", false});
  EXPECT_TRUE(signalled());
  wake_up->clear();
  EXPECT_EQ(queue.pop()->data, "two");
  EXPECT_EQ(queue.pop()->data, "three");
  EXPECT_FALSE(signalled());
  // A full queue that drops its oldest still signals.
  for (std::size_t i = 0; i <= DatagramQueue::kCapacity; ++i) queue.push({"x", false});
  EXPECT_TRUE(signalled());
}

}  // namespace
}  // namespace bk::peers
