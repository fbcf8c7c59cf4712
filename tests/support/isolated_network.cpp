/*
 * Decides whether this process runs in a private network namespace. The check first wants the
 * environment marker, then lists the interfaces and hands them to a pure function that judges the
 * list. Each stage gives a reason as text, and no value means that nothing objected.
 */
#include "isolated_network.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bk::test {

std::optional<std::string> isolation_problem(const std::vector<NetworkInterface>& interfaces) {
  std::string up;
  for (const auto& interface : interfaces) {
    // With lo and eth0 up and wlan0 down, only eth0 is reported. An empty list raises no
    // objection.
    if (interface.name == "lo" || !interface.up) continue;
    up += (up.empty() ? "" : ", ") + interface.name;
  }
  if (up.empty()) return std::nullopt;
  return "interfaces other than loopback are up (" + up + ")";
}

std::expected<std::vector<NetworkInterface>, std::string> network_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(std::string("cannot list network interfaces: ") + std::strerror(errno));
  }
  // One entry per interface and address family: an interface is up if any says so.
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const bool up = (entry->ifa_flags & IFF_UP) != 0;
    auto known = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const NetworkInterface& i) { return i.name == entry->ifa_name; });
    if (known == interfaces.end()) {
      interfaces.push_back({entry->ifa_name, up});
    } else {
      known->up = known->up || up;
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::optional<std::string> network_isolation_problem() {
  const char* isolated = std::getenv("BK_ISOLATED");
  if (isolated == nullptr || std::strcmp(isolated, "1") != 0) {
    return "run this test through scripts/run-isolated (a private network namespace)";
  }
  // The variable alone proves little, since it can be set in any shell, so the interfaces must
  // confirm it. A list that cannot be read counts as a problem.
  const auto interfaces = network_interfaces();
  if (!interfaces) return interfaces.error();
  if (auto problem = isolation_problem(*interfaces)) {
    return "not in a private network namespace: " + *problem + "; run through scripts/run-isolated";
  }
  return std::nullopt;
}

}  // namespace bk::test
