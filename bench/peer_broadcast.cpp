// Latency of a "remote" broadcast from a client of agent A to a client of agent B, each
// agent in a network namespace of its own, joined through the relay emulator's namespace
// by veth pairs; against a UDP echo between the same two namespaces in the same run.
// Run by hand inside a private network namespace:
//   scripts/run-isolated build/bench/peer_broadcast [samples, default 300]
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "namespace_link.h"
#include "percentiles.h"
#include "platform/sockets.h"
#include "relay_emulator.h"
#include "remote_agent.h"

namespace {

using bk::test::is_p2p;
using bk::test::RemoteAgent;
using nlohmann::json;
using namespace std::chrono_literals;
using bench::Clock;

constexpr std::uint16_t kEchoPort = 47001;

// Moves the calling thread into the network namespace of process pid.
bool enter_network_of(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// Small random pauses so the samples do not lock onto the agents' polling phases.
void pause_a_little(std::mt19937& random) {
  std::this_thread::sleep_for(std::chrono::microseconds(5000 + random() % 15000));
}

void print(const char* what, const std::vector<double>& samples) {
  const auto p = bench::percentiles(samples);
  std::printf("%-44s p50 %9.1f us   p99 %9.1f us   (%zu samples)\n", what, p.p50, p.p99,
              samples.size());
}

// One-way times (A's namespace to B's) and echo round trips, in microseconds.
struct UdpFigures {
  std::vector<double> one_way;
  std::vector<double> round_trip;
};

UdpFigures udp_echo(pid_t a, pid_t b, const std::string& b_address, int samples) {
  UdpFigures figures;
  std::vector<Clock::time_point> arrived(static_cast<std::size_t>(samples));
  int echo_fd = -1;
  std::thread echo([&] {
    if (!enter_network_of(b)) return;
    echo_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto local = bk::net::socket_address(b_address, kEchoPort);
    if (::bind(echo_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
    timeval wait{5, 0};
    ::setsockopt(echo_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (int i = 0; i < samples; ++i) {
      int sequence = 0;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (::recvfrom(echo_fd, &sequence, sizeof sequence, 0, reinterpret_cast<sockaddr*>(&from),
                     &length) != sizeof sequence) {
        return;
      }
      if (sequence >= 0 && sequence < samples) arrived[static_cast<std::size_t>(sequence)] = Clock::now();
      ::sendto(echo_fd, &sequence, sizeof sequence, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  std::thread sender([&] {
    if (!enter_network_of(a)) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto target = bk::net::socket_address(b_address, kEchoPort);
    std::mt19937 random(7);
    std::this_thread::sleep_for(100ms);  // the echo socket is bound by then
    for (int i = 0; i < samples; ++i) {
      pause_a_little(random);
      const auto sent = Clock::now();
      ::sendto(fd, &i, sizeof i, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      int answer = -1;
      if (::recv(fd, &answer, sizeof answer, 0) != sizeof answer || answer != i) continue;
      figures.round_trip.push_back(bench::micros(Clock::now() - sent));
      figures.one_way.push_back(bench::micros(arrived[static_cast<std::size_t>(i)] - sent));
    }
    ::close(fd);
  });
  sender.join();
  echo.join();
  if (echo_fd >= 0) ::close(echo_fd);
  return figures;
}

int run(int samples) {
  if (std::getenv("BK_ISOLATED") == nullptr) {
    std::fprintf(stderr, "run inside scripts/run-isolated\n");
    return 2;
  }
  if (!bk::test::enable_forwarding()) return 1;
  bk::test::RelayEmulator relay;
  RemoteAgent a("pba", 1);
  RemoteAgent b("pbb", 2);
  if (!relay.started() || !a.agent.ready() || !b.agent.ready() || !a.link.created() ||
      !b.link.created()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  auto client_a = a.client();
  auto client_b = b.client();
  if (!client_a || !client_b) return 1;
  client_a->send(R"({"cmd":"remote","register":"club"})");
  relay.wait_for_members(1, 10s);
  client_b->send(R"({"cmd":"remote","register":"club"})");
  relay.wait_for_members(2, 10s);
  if (!client_a->wait_for([](const json& v) { return is_p2p(v, "addmember"); }, 10s) ||
      !client_b->wait_for([](const json& v) { return is_p2p(v, "addmember"); }, 10s)) {
    std::fprintf(stderr, "the agents did not see each other\n%s\n%s\n", a.agent.log().c_str(),
                 b.agent.log().c_str());
    return 1;
  }
  // Until the hole punches are paired, broadcasts may be lost, as UDP may.
  const auto warm_until = Clock::now() + 40s;
  bool through = false;
  while (!through && Clock::now() < warm_until) {
    client_a->send(json{{"cmd", "remote"}, {"broadcast", {{"warm", true}}}}.dump());
    through = client_b->wait_for([](const json& v) { return is_p2p(v, "p2p"); }, 500ms).has_value();
    // A client whose read has timed out cannot be used again: the next try needs a fresh one.
    if (!through) client_b = b.client();
    if (!client_b) return 1;
  }
  if (!through) {
    std::fprintf(stderr, "no broadcast came through\n%s\n%s\n", a.agent.log().c_str(),
                 b.agent.log().c_str());
    return 1;
  }
  // A fresh client of B, so that no warm-up copy is still on its way to it (a client
  // whose read has timed out cannot be used again).
  std::this_thread::sleep_for(600ms);
  client_b = b.client();
  if (!client_b) return 1;

  std::vector<double> broadcast;
  std::mt19937 random(11);
  int lost = 0;
  for (int i = 0; i < samples; ++i) {
    pause_a_little(random);
    const auto sent = Clock::now();
    client_a->send(json{{"cmd", "remote"}, {"broadcast", {{"seq", i}}}}.dump());
    const auto got = client_b->wait_for(
        [i](const json& v) { return is_p2p(v, "p2p") && v["p2p"].value("seq", -1) == i; }, 2s);
    if (!got) {
      ++lost;
      client_b = b.client();  // a timed-out read leaves the client unusable
      if (!client_b) return 1;
      continue;
    }
    broadcast.push_back(bench::micros(Clock::now() - sent));
  }
  const auto udp = udp_echo(a.agent.process().pid(), b.agent.process().pid(), b.far, samples);
  if (broadcast.empty() || udp.one_way.empty()) {
    std::fprintf(stderr, "no samples\n");
    return 1;
  }
  print("remote broadcast, client of A -> client of B", broadcast);
  print("UDP datagram, namespace A -> namespace B", udp.one_way);
  print("UDP echo round trip, A -> B -> A", udp.round_trip);
  std::printf("broadcasts lost: %d of %d\n", lost, samples);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  return run(samples > 0 ? samples : 300);
}
