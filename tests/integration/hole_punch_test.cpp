// Hole punching against a relay socket of the test's own on loopback: the request, the
// retry the relay may ask for, the pairing that connects the socket, and giving up.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "isolated_network.h"
#include "server/peers/hole_punch.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

using namespace std::chrono_literals;

// A relay's UDP side that answers each request with the next of its replies (none left:
// silence) and keeps what it was sent.
class FakeRelay {
 public:
  explicit FakeRelay(std::vector<std::string> replies) : replies_(std::move(replies)) {
    auto socket = bind_udp();
    if (socket) socket_ = std::move(*socket);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  net::Endpoint endpoint() const { return {"127.0.0.1", local_endpoint(socket_.get()).port}; }
  // Joins the relay thread first, so the requests are read only after it has stopped.
  std::vector<std::string> requests() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::size_t next = 0;
    while (!stop.stop_requested()) {
      const auto received = receive_udp(socket_.get(), 512, 20ms);
      if (received.status != ReceiveStatus::Received) continue;
      requests_.push_back(received.datagram.data);
      if (next < replies_.size()) {
        (void)send_udp_to(socket_.get(), replies_[next++], received.datagram.sender);
      }
    }
  }

  std::vector<std::string> replies_;
  net::UniqueFd socket_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

net::Endpoint peer_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return net::endpoint_of(address);
}

const HolePunchTiming kQuick{.attempts = 3, .reply_wait = 300ms, .pause = 50ms};

TEST(HolePunch, RetriesWhenAskedThenConnectsToTheOfferedMember) {
  BK_REQUIRE_ISOLATED_NETWORK();
  // Replies that are no offer each cost an attempt: a retry, text that is not JSON, an
  // object without a port; then the member's address, its port given as text.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{R"({"retry":true})", R"({"ip":"127.0.0.1","port":40123})"}, 2},
      {{"not json", R"({"ip":"127.0.0.1","port":"40123"})"}, 2},
      {{R"({"ip":"127.0.0.1"})", R"({"retry":false,"ip":"127.0.0.1","port":40123})"}, 2},
  };
  for (const auto& [replies, expected_requests] : cases) {
    SCOPED_TRACE(replies.front());
    FakeRelay relay(replies);
    std::stop_source never;
    auto socket = new_hole_punched(relay.endpoint(), "me_you", never.get_token(), kQuick);
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(peer_of(socket->get()).text(), "127.0.0.1:40123");
    EXPECT_EQ(relay.requests(),
              std::vector<std::string>(static_cast<std::size_t>(expected_requests), "Ime_you"));
  }
}

TEST(HolePunch, GivesUpAfterItsAttemptsAndStopsWhenTheAgentStops) {
  BK_REQUIRE_ISOLATED_NETWORK();
  {
    FakeRelay silent({});
    std::stop_source never;
    auto socket = new_hole_punched(silent.endpoint(), "a_b", never.get_token(), kQuick);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), "unreachable after 3 attempts");
    EXPECT_EQ(silent.requests().size(), 3u);
  }
  {
    FakeRelay silent({});
    std::stop_source stopping;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stopping.request_stop();
    });
    // With the default ten attempts of five seconds, only the stop can end this soon.
    auto socket = new_hole_punched(silent.endpoint(), "a_b", stopping.get_token());
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), "stopped");
  }
}

}  // namespace
}  // namespace bk::peers
