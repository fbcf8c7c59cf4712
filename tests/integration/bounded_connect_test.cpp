// The bounded TCP connect shared by the relay exchange and the network head link: a
// listener that stops answering handshakes must not hold the caller.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "isolated_network.h"
#include "platform/sockets.h"

namespace bk::net {
namespace {

using namespace std::chrono_literals;

// A listener on loopback whose accept queue is full, so that further handshakes go
// unanswered (Linux drops the SYN) and a connect waits.
struct SaturatedListener {
  SaturatedListener() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = socket_address("127.0.0.1", 0);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 0);
    port = local_port(listener.get());
    // Fill the queue: connections that complete but are never accepted.
    for (int i = 0; i < 4; ++i) {
      auto filler = connect_tcp(socket_address("127.0.0.1", port), 200ms);
      if (filler) fillers.push_back(std::move(*filler));
    }
  }
  UniqueFd listener;
  std::uint16_t port = 0;
  std::vector<UniqueFd> fillers;
};

TEST(BoundedConnect, ConnectsRefusesTimesOutAndIsCancelled) {
  BK_REQUIRE_ISOLATED_NETWORK();
  // Connects to a listener, blocking unless asked otherwise.
  UniqueFd open_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = socket_address("127.0.0.1", 0);
  ASSERT_EQ(::bind(open_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(open_listener.get(), 8), 0);
  const auto open_port = local_port(open_listener.get());
  auto connected = connect_tcp(socket_address("127.0.0.1", open_port), 1s);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_FALSE(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK);
  auto nonblocking = connect_tcp(socket_address("127.0.0.1", open_port), 1s, {}, true);
  ASSERT_TRUE(nonblocking) << nonblocking.error();
  EXPECT_TRUE(::fcntl(nonblocking->get(), F_GETFL) & O_NONBLOCK);

  // A closed port is refused at once.
  open_listener.reset();
  auto refused = connect_tcp(socket_address("127.0.0.1", open_port), 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();

  SaturatedListener saturated;
  ASSERT_FALSE(saturated.fillers.empty());
  auto timed_out = connect_tcp(socket_address("127.0.0.1", saturated.port), 300ms);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  std::atomic<int> asked{0};
  auto cancelled = connect_tcp(socket_address("127.0.0.1", saturated.port), 60s,
                               [&asked] { return ++asked > 2; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");

  // With a wake-up, stopping is asked when it is signalled: a signal that is no stop is
  // taken back and the wait goes on; the one after the stop ends it.
  auto wake_up = WakeUp::make();
  ASSERT_TRUE(wake_up);
  std::atomic<bool> stop{false};
  std::atomic<int> looked{0};
  std::jthread signaller([&] {
    wake_up->signal();
    while (looked.load() < 2) std::this_thread::yield();
    stop = true;
    wake_up->signal();
  });
  auto woken = connect_tcp(socket_address("127.0.0.1", saturated.port), 60s,
                           [&] {
                             ++looked;
                             return stop.load();
                           },
                           false, &*wake_up);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "cancelled");
}

}  // namespace
}  // namespace bk::net
