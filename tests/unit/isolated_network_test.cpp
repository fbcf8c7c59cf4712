// The check that keeps agent-starting tests out of the real network: only loopback may
// be up.
#include "isolated_network.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using bk::test::NetworkInterface;

// Messages are compared whole, so the wording, the order of the names and the ", " between them
// are all fixed here. Only the exact name "lo" is exempt: an up "lo0" is reported, while "lo"
// itself may be down or missing.
TEST(IsolatedNetwork, OnlyLoopbackMayBeUp) {
  struct Case {
    const char* what;
    std::vector<NetworkInterface> interfaces;
    std::optional<std::string> problem;
  } cases[] = {
      {"none at all", {}, std::nullopt},
      {"loopback up", {{"lo", true}}, std::nullopt},
      {"loopback down", {{"lo", false}}, std::nullopt},
      {"others down", {{"lo", true}, {"eth0", false}, {"ifb0", false}}, std::nullopt},
      {"one up", {{"lo", true}, {"eth0", true}, {"ifb0", false}},
       "interfaces other than loopback are up (eth0)"},
      {"two up", {{"lo", true}, {"eth0", true}, {"wlan0", true}},
       "interfaces other than loopback are up (eth0, wlan0)"},
      {"named like loopback", {{"lo0", true}}, "interfaces other than loopback are up (lo0)"},
  };
  for (const auto& c : cases) {
    // Puts the row's label into a failure message, because each row fails at the same source
    // position.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bk::test::isolation_problem(c.interfaces), c.problem);
  }
}

TEST(IsolatedNetwork, ListsLoopbackOnce) {
  const auto interfaces = bk::test::network_interfaces();
  // Stops on a failed listing, since the count below dereferences the result and needs a list to
  // walk.
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();
  EXPECT_EQ(std::count_if(interfaces->begin(), interfaces->end(),
                          [](const NetworkInterface& i) { return i.name == "lo"; }),
            1);
}

}  // namespace
