// Ports the user named on the command line for head searches ("/dev/…" or
// "tcp:ADDRESS"), kept process-wide until the head manager is created, and whether
// searches look at those ports only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk {

void set_extra_ports(std::vector<std::string> ports);
std::vector<std::string> extra_ports();

// The command line's --only-extra-ports: searches skip the FTDI head and the host's USB
// serial ports, so that no attached head is probed (tests, a head on an odd adapter).
void set_search_only_extra_ports(bool only);
// That flag, or config.json's "search_only_extra_ports": true.
[[nodiscard]] bool search_only_extra_ports(const std::optional<nlohmann::json>& config);

}  // namespace bk
