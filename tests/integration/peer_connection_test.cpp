// A member's connection thread against a member socket of the test's own on loopback:
// queued output leaves although the member sends nothing, and what the member sends is
// queued for the relay thread and rings its wake-up.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

#include "isolated_network.h"
#include "server/peers/peer_connection.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

using namespace std::chrono_literals;

// Bounds each wait so that a broken thread fails the test instead of hanging it; no time
// is asserted.
constexpr auto kHangGuard = 10s;

TEST(PeerConnection, QueuedOutputLeavesWithoutTrafficAndArrivalsRingTheRelay) {
  BK_REQUIRE_ISOLATED_NETWORK();
  auto member = bind_udp();
  ASSERT_TRUE(member);
  auto made = net::WakeUp::make();
  ASSERT_TRUE(made);
  auto arrivals = std::make_shared<const net::WakeUp>(std::move(*made));

  ConnectionSetup setup;
  setup.plan.address = "127.0.0.1";
  setup.plan.direct = true;
  setup.port = local_endpoint(member->get()).port;
  setup.own_uuid = "me";
  setup.member_uuid = "you";
  PeerConnection connection("127.0.0.1", std::nullopt, setup, arrivals);

  // A direct connection announces itself first; its socket is where the member answers.
  const auto hello = receive_udp(member->get(), 512, kHangGuard);
  ASSERT_EQ(hello.status, ReceiveStatus::Received);
  EXPECT_EQ(hello.datagram.data, "{\"mutual2\":\"me\"}\n");
  const net::Endpoint agent = hello.datagram.sender;

  // The member stays silent: each queued datagram still leaves, in order.
  for (const std::string text : {"first\n", "second\n", "third\n"}) {
    SCOPED_TRACE(text);
    connection.output().push({text, false});
    const auto sent = receive_udp(member->get(), 512, kHangGuard);
    ASSERT_EQ(sent.status, ReceiveStatus::Received);
    EXPECT_EQ(sent.datagram.data, text);
  }

  ASSERT_TRUE(send_udp_to(member->get(), "from the member", agent));
  pollfd rung{arrivals->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&rung, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1);
  const auto arrived = connection.messages().pop();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->data, "from the member");
  EXPECT_TRUE(arrived->complete);
  EXPECT_FALSE(connection.ended());
}

}  // namespace
}  // namespace bk::peers
