// Tests that start the agent or open sockets run only inside the private network
// namespace scripts/run-isolated provides: the agent listens on every interface, so
// outside it would be reachable from the network.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bk::test {

struct NetworkInterface {
  std::string name;
  bool up = false;
};

// Why interfaces do not make a private namespace (one that no packet can leave:
// every interface but loopback absent or down), or none when they do.
std::optional<std::string> isolation_problem(const std::vector<NetworkInterface>& interfaces);

// The interfaces of this process's network namespace, or why they cannot be listed.
std::expected<std::vector<NetworkInterface>, std::string> network_interfaces();

// Why this process is not in the namespace run-isolated made, or none when it is: the
// variable run-isolated sets must be there and the interfaces must agree.
std::optional<std::string> network_isolation_problem();

}  // namespace bk::test

// For SetUp (or a test body): a fatal failure and return unless the network is private,
// so nothing after it starts; gtest then skips the test body.
#define BK_REQUIRE_ISOLATED_NETWORK()                                                \
  do {                                                                               \
    if (const auto bk_isolation_problem = ::bk::test::network_isolation_problem()) { \
      GTEST_FAIL() << *bk_isolation_problem;                                         \
    }                                                                                \
  } while (false)
