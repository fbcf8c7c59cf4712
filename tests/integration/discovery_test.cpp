// UDP agent discovery on the loopback and on a veth pair of the test's own namespace:
// the responder in this process and in the bkagent program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "child_process.h"
#include "isolated_network.h"
#include "server/discovery.h"
#include "platform/broadcasting.h"
#include "veth_pair.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Plain UDP sockets play companions and other agents: they send query texts to a
// DiscoveryResponder, and the tests check both the datagrams that come back and the
// AgentDiscovered events it posts on a channel. A responder must be running before a query is
// sent, and its list of own addresses decides whether an agent query is ignored or posted and
// answered. The broadcast tests add a veth pair, because the loopback has no broadcast address.
// The last test sends a companion query to the separate program instead.
constexpr std::uint16_t kDiscoveryPort = 11717;

std::string host_name() {
  // Zeroed, and gethostname is offered all but the last byte, so the name ends in a null even when
  // it is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// A UDP socket on the loopback (or another local address) for talking to a responder.
class UdpPeer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reads back. A failed bind does not stop
  // construction but leaves bound_ false, so a test that needs a certain port asserts bound()
  // first.
  explicit UdpPeer(const std::string& ip = "127.0.0.1", std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in local = address(ip, port);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  ~UdpPeer() { ::close(fd_); }
  // The destructor closes the descriptor; a copy would close it a second time.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool bound() const { return bound_; }
  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  bool send_to(std::string_view text, std::uint16_t port, const std::string& ip = "127.0.0.1") {
    const sockaddr_in to = address(ip, port);
    // True when the kernel took the whole datagram; UDP says nothing about whether anyone received
    // it.
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(text.size());
  }

  // The next datagram and the port it came from, unless none comes before the timeout.
  std::optional<std::pair<std::string, std::uint16_t>> receive(std::chrono::milliseconds timeout = 5s) {
    pollfd waiting{fd_, POLLIN, 0};
    // Zero means the timeout passed and a negative value an error; both give no datagram. A
    // timeout of 0ms only looks at what is already queued.
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return std::nullopt;
    // Built from the received length, since a datagram carries no closing null. The port is turned
    // into host order so that it compares directly with the constants.
    return std::pair{std::string(buffer, static_cast<std::size_t>(got)), ntohs(from.sin_port)};
  }

 private:
  static sockaddr_in address(const std::string& ip, std::uint16_t port) {
    // The ip must be a dotted IPv4 address: inet_pton looks up no names.
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &result.sin_addr);
    return result;
  }

  int fd_;
  bool bound_ = false;
};

using bk::discovery::DiscoveryResponder;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }

  void start(std::vector<std::string> own) {
    // The list is captured by value because the responder may ask for it after this call has
    // returned.
    auto responder = DiscoveryResponder::start(events_, kDiscoveryPort, [own] { return own; });
    ASSERT_TRUE(responder.has_value()) << responder.error();
    responder_ = std::move(*responder);
  }

  // Takes one event off the channel, so successive calls step through what was posted. Silence
  // gives an empty result without a failure, which lets a test assert that nothing came; an event
  // of another type fails the test.
  std::optional<bk::AgentDiscovered> next_discovered(std::chrono::milliseconds timeout = 5s) {
    auto event = events_->recv_for(timeout);
    if (!event) return std::nullopt;
    auto* found = std::get_if<bk::AgentDiscovered>(&event->message);
    if (found == nullptr) {
      ADD_FAILURE() << "event of another kind: " << event->message.index();
      return std::nullopt;
    }
    return *found;
  }

  // The responder posts here and the tests read here. Declared before responder_, so it is
  // destroyed after it.
  bk::EventSender events_ = bk::Channel<bk::Event>::make();
  std::unique_ptr<DiscoveryResponder> responder_;
};

TEST_F(DiscoveryTest, CompanionQueriesAreAnsweredToTheirSender) {
  start({});
  const std::string host = host_name();
  // Each query text has its own answer form, ending in the host name: on a host called pc, "gm?"
  // brings "DBrask5 pc" and "?gm" brings "?apc".
  const std::pair<const char*, std::string> cases[] = {
      {"gm5?", "+BKV5 1.0 " + host},
      {"bkcm5?", "+BKV5 1.0 " + host},
      {"gm?", "DBrask5 " + host},
      {"?gm", "?a" + host},
  };
  UdpPeer companion;
  ASSERT_TRUE(companion.bound());
  for (const auto& [query, answer] : cases) {
    SCOPED_TRACE(query);
    ASSERT_TRUE(companion.send_to(query, kDiscoveryPort));
    const auto reply = companion.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, answer);
    EXPECT_EQ(reply->second, kDiscoveryPort);
    // Companion queries are answered but never posted as events.
    EXPECT_FALSE(events_->try_recv().has_value());
  }
}

TEST_F(DiscoveryTest, AgentQueryFromOwnAddressIsIgnored) {
  start({"127.0.0.1"});
  UdpPeer self;
  ASSERT_TRUE(self.send_to("?A:" + host_name() + ":{}", kDiscoveryPort));
  // Datagrams are handled in order: once this is answered, the query was handled too.
  ASSERT_TRUE(self.send_to("gm5?", kDiscoveryPort));
  const auto reply = self.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first, "+BKV5 1.0 " + host_name());
  EXPECT_FALSE(events_->try_recv().has_value());
}

TEST_F(DiscoveryTest, AgentQueryFromAnotherAgentIsPostedAndAnsweredAtOurPort) {
  // The loopback address is not in this list, so the peer counts as another agent.
  start({"10.9.9.9"});
  UdpPeer other_agent;
  ASSERT_TRUE(other_agent.send_to(R"(?A:other-pc:{"lane":2})", kDiscoveryPort));
  const auto query = next_discovered();
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->address, "127.0.0.1:" + std::to_string(other_agent.port()));
  // The announcement is the query without its leading "?A:".
  EXPECT_EQ(query->announcement, R"(other-pc:{"lane":2})");
  // The answer goes to the discovery port of the asker, here our own responder.
  const auto answer = next_discovered();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->address, "127.0.0.1:" + std::to_string(kDiscoveryPort));
  EXPECT_EQ(answer->announcement, host_name());
  // And not to the port the query came from: once a second query is answered at our
  // port, an answer to the first sent back to its own port would already be waiting.
  ASSERT_TRUE(other_agent.send_to(R"(?A:other-pc:{"lane":3})", kDiscoveryPort));
  // Each foreign query yields two events here, the query itself and then our own answer to it;
  // both must be taken before the peer's socket is checked.
  ASSERT_TRUE(next_discovered().has_value());
  ASSERT_TRUE(next_discovered().has_value());
  EXPECT_FALSE(other_agent.receive(0ms).has_value());
}

TEST_F(DiscoveryTest, ProbeSendsTheQueryToBothPortsInOrder) {
  start({});
  // The responder holds only the discovery port, so the test listens on the companion port itself.
  UdpPeer companion_listener("127.0.0.1", bk::discovery::kCompanionPort);
  ASSERT_TRUE(companion_listener.bound());
  std::vector<std::uint16_t> asked;
  const json details = {{"name", "Lane 1"}, {"ws", 11772}};
  // The callback supplies the targets for each port. The first entry is no address; the probe must
  // pass over it and still send to the second.
  bk::discovery::probe_agents(details, [&](std::uint16_t port) {
    asked.push_back(port);
    return std::vector<std::string>{"not-an-address", "127.0.0.1:" + std::to_string(port)};
  });
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{kDiscoveryPort, bk::discovery::kCompanionPort}));

  // The JSON object keeps its keys sorted and dumps without spaces, which fixes this text exactly.
  const std::string query = "?A:" + host_name() + ":" + R"({"name":"Lane 1","ws":11772})";
  const auto heard = companion_listener.receive();
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->first, query);

  const auto discovered = next_discovered();
  ASSERT_TRUE(discovered.has_value());
  EXPECT_EQ(discovered->announcement, query.substr(3));
  // Both receivers saw the same source port, so the two datagrams left from one socket.
  EXPECT_EQ(discovered->address, "127.0.0.1:" + std::to_string(heard->second));
}

TEST_F(DiscoveryTest, PortInUseIsReportedByStart) {
  start({});
  auto second = DiscoveryResponder::start(events_, kDiscoveryPort);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find(std::to_string(kDiscoveryPort)), std::string::npos) << second.error();
}

TEST_F(DiscoveryTest, RealInterfacesGiveBroadcastAndOwnAddresses) {
  bk::test::VethPair veth("bkv", "10.200.0.1");
  ASSERT_TRUE(veth.created());
  const auto interfaces = bk::broadcasting::list_interfaces();
  const auto found = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) {
    return i.name == "bkv0" && !i.ipv6;
  });
  // Must hold before the iterator is dereferenced below.
  ASSERT_NE(found, interfaces.end());
  EXPECT_EQ(found->address, "10.200.0.1");
  EXPECT_EQ(found->broadcast, "10.200.0.255");
  EXPECT_FALSE(found->loopback);
  EXPECT_TRUE(std::any_of(interfaces.begin(), interfaces.end(), [](const auto& i) {
    return i.name == "lo" && i.address == "127.0.0.1" && i.loopback && !i.broadcast;
  }));
  // An exact match, so the loopback, having no broadcast address, must be left out. It also needs
  // a namespace with no other broadcast address.
  EXPECT_EQ(bk::broadcasting::get_addresses(kDiscoveryPort),
            std::vector<std::string>{"10.200.0.255:11717"});
  EXPECT_EQ(bk::broadcasting::get_host_addresses(), std::vector<std::string>{"10.200.0.1"});
}

TEST_F(DiscoveryTest, OwnBroadcastProbeIsIgnoredByDefaultAndHeardOtherwise) {
  bk::test::VethPair veth("bkv", "10.200.0.1");
  ASSERT_TRUE(veth.created());
  const json details = {{"probe", 1}};
  {
    // The responder's own addresses come from the interfaces: 10.200.0.1 is ours.
    auto responder = DiscoveryResponder::start(events_, kDiscoveryPort);
    ASSERT_TRUE(responder.has_value()) << responder.error();
    bk::discovery::probe_agents(details);
    // Silence can only be shown by waiting, so this costs the full half second. Leaving the block
    // then destroys the responder and frees the port for the next one.
    EXPECT_FALSE(next_discovered(500ms).has_value());
  }
  // The same broadcast does reach the responder: one that counts nothing as its own
  // posts it.
  start({});
  bk::discovery::probe_agents(details);
  const auto discovered = next_discovered();
  ASSERT_TRUE(discovered.has_value());
  // The probe's source port is not known beforehand, so only the part before the colon is
  // compared.
  EXPECT_EQ(discovered->address.substr(0, discovered->address.find(':')), "10.200.0.1");
  EXPECT_EQ(discovered->announcement, host_name() + R"(:{"probe":1})");
}

// The bkagent program's responder, with only TCP and discovery started.
class DiscoveryAgent : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
};

TEST_F(DiscoveryAgent, AnswersCompanionQueries) {
  bk::test::AgentProcess agent("0x300");
  ASSERT_TRUE(agent.ready()) << agent.log();
  UdpPeer companion;
  std::optional<std::pair<std::string, std::uint16_t>> reply;
  // The responder may bind a moment after the agent says it is ready: ask again.
  for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
    // A datagram sent before the port is bound is lost, hence a new query each round: 20 rounds of
    // 500ms give the agent about ten seconds.
    ASSERT_TRUE(companion.send_to("gm5?", kDiscoveryPort));
    reply = companion.receive(500ms);
  }
  ASSERT_TRUE(reply.has_value()) << agent.log();
  EXPECT_EQ(reply->first, "+BKV5 1.0 " + host_name());
}

}  // namespace
