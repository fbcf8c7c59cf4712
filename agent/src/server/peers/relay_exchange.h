// The agent's TCP requests to the relay: registration and "whois", each one request line
// answered by reply lines up to "-".
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sockets.h"

namespace bk::peers {

// Where the relay is: its address and the ports of its two services.
struct RelayAddress {
  std::string host;
  std::string ip;
  std::uint16_t tcp_port = 2000;
  std::uint16_t udp_port = 2001;
};

struct RemoteRegistration {
  nlohmann::json membership;
  std::optional<std::string> router;
};

// The waits of an exchange end early on a stop: wake_up is signalled by it (and maybe by
// other work, whose signals an exchange clears and leaves to its owner).
struct ExchangeStop {
  const std::stop_token& stop;
  const net::WakeUp& wake_up;
};

// One exchange over a connected stream. relay_socket: the UDP socket that answers
// challenges (-1 for none). The exchange also ends after `silence` without a byte, since
// a relay that never answers would otherwise hold the agent's relay thread for ever.
[[nodiscard]] std::optional<RemoteRegistration> house_server(
    int stream, const std::string& request, int relay_socket, const RelayAddress& relay,
    const ExchangeStop& stop, std::chrono::milliseconds silence = std::chrono::seconds(5));

[[nodiscard]] std::optional<RemoteRegistration> register_remote(int relay_socket,
                                                                const std::string& uuid,
                                                                const RelayAddress& relay,
                                                                const ExchangeStop& stop);

[[nodiscard]] std::optional<RemoteRegistration> update_membership(const std::string& uuid,
                                                                  const RelayAddress& relay,
                                                                  const ExchangeStop& stop);

}  // namespace bk::peers
