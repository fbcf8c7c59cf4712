// What the discovery responder answers to each kind of datagram.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/discovery.h"

namespace {

using bk::discovery::handle_datagram;

// The responder's port and the sender's port differ, as do the two addresses, so an expected reply
// shows which port and address were chosen for it.
constexpr std::uint16_t kOwnPort = 11717;
const std::string kHost = "range-pc";
const std::string kOwnIp = "10.0.0.5";
const std::string kOtherIp = "10.0.0.9";
constexpr std::uint16_t kSenderPort = 40000;

// Without a reply_text no reply is expected, and the address and port are then not compared.
struct Expected {
  std::optional<std::string> reply_text;
  std::string reply_ip;
  std::uint16_t reply_port = 0;
  std::optional<std::string> announcement;  // posted from kOtherIp:kSenderPort
};

TEST(DiscoveryDatagram, AnswersByTable) {
  struct Case {
    std::string datagram;
    std::string sender;
    Expected expected;
  } cases[] = {
      {"gm5?", kOtherIp, {"+BKV5 1.0 range-pc", kOtherIp, kSenderPort, {}}},
      {"bkcm5?", kOtherIp, {"+BKV5 1.0 range-pc", kOtherIp, kSenderPort, {}}},
      {"gm?", kOtherIp, {"DBrask5 range-pc", kOtherIp, kSenderPort, {}}},
      {"?gm", kOtherIp, {"?arange-pc", kOtherIp, kSenderPort, {}}},
      // Companion queries are answered whoever sends them.
      {"gm5?", kOwnIp, {"+BKV5 1.0 range-pc", kOwnIp, kSenderPort, {}}},
      // An agent query is answered at our own port, where the asker's responder listens.
      {"?A:other-pc:{\"v\":1}", kOtherIp, {"?arange-pc", kOtherIp, kOwnPort, "other-pc:{\"v\":1}"}},
      {"?A", kOtherIp, {"?arange-pc", kOtherIp, kOwnPort, ""}},
      {"?A:range-pc:{}", kOwnIp, {}},
      {"?aother-pc", kOtherIp, {{}, "", 0, "other-pc"}},
      {"?aother-pc", kOwnIp, {}},
      {"?Ccamera", kOtherIp, {}},
      {"GM12", kOtherIp, {}},
      {"GM", kOtherIp, {}},
      {"Gm5?", kOtherIp, {}},
      {"hello", kOtherIp, {}},
      {"", kOtherIp, {}},
      {std::string("\0\xff?A", 4), kOtherIp, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram + " from " + c.sender);
    // The machine's own addresses come from a callback and may be several; the sender is compared
    // with the list.
    const auto outcome = handle_datagram(c.datagram, c.sender, kSenderPort, kOwnPort, kHost,
                                         [] { return std::vector<std::string>{kOwnIp, "192.168.1.5"}; });
    // Stopping here on a mismatch protects the dereference of reply_text below.
    ASSERT_EQ(outcome.reply.has_value(), c.expected.reply_text.has_value());
    if (outcome.reply) {
      EXPECT_EQ(outcome.reply->text, *c.expected.reply_text);
      EXPECT_EQ(outcome.reply->ip, c.expected.reply_ip);
      EXPECT_EQ(outcome.reply->port, c.expected.reply_port);
    }
    ASSERT_EQ(outcome.discovered.has_value(), c.expected.announcement.has_value());
    if (outcome.discovered) {
      // The address keeps the port the datagram came from, 40000, even when the reply goes to
      // 11717.
      EXPECT_EQ(outcome.discovered->address, kOtherIp + ":40000");
      EXPECT_EQ(outcome.discovered->announcement, *c.expected.announcement);
    }
  }
}

TEST(DiscoveryDatagram, ReplyWithoutHostNameStillGoesOut) {
  // The address callback can be left empty because a companion query is answered whoever sent it.
  const auto outcome = handle_datagram("gm5?", kOtherIp, kSenderPort, kOwnPort, "", {});
  ASSERT_TRUE(outcome.reply.has_value());
  EXPECT_EQ(outcome.reply->text, "+BKV5 1.0 ");
}

TEST(DiscoveryQuery, CarriesHostNameAndCompactDetails) {
  // The details are written with sorted keys and no spaces, so name comes first although port was
  // given first.
  EXPECT_EQ(bk::discovery::agent_query("range-pc", {{"port", 11772}, {"name", "Lane 1"}}),
            R"(?A:range-pc:{"name":"Lane 1","port":11772})");
}

}  // namespace
