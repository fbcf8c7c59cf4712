// Which web pages may drive the agent. Any page a browser shows could open the WebSocket
// port or post to the HTTP server; only the agent's own pages (served by its HTTP server
// on this machine) and the origins the user listed may. Clients that send no Origin
// (native programs, the desktop shell's bridge) are not browsers and pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk {

struct OriginPolicy {
  std::uint16_t own_port = 0;           // the HTTP server's port
  std::vector<std::string> host_names;  // this machine's names, compared without case
  std::vector<std::string> addresses;   // this machine's interface addresses (IPv4 or IPv6)
  std::vector<std::string> allowed;     // further origins, matched exactly
};

// True when a request whose Origin header is origin (absent or empty: no header) may go on:
// "http://" with localhost, a loopback address, one of the machine's names or addresses,
// and the own port; or one of the allowed origins.
[[nodiscard]] bool origin_allowed(std::optional<std::string_view> origin,
                                  const OriginPolicy& policy);

// The policy of this machine as it is now: its host name and its interfaces' addresses.
[[nodiscard]] OriginPolicy local_origin_policy(std::uint16_t own_port,
                                               std::vector<std::string> allowed);

}  // namespace bk
