// The UDP operations of the relay and member sockets, with receives that never hand on
// a cut datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/sockets.h"

namespace bk::peers {

// A socket bound to any local address and an ephemeral port.
[[nodiscard]] std::expected<net::UniqueFd, std::string> bind_udp();
[[nodiscard]] std::expected<void, std::string> connect_udp(int fd, const net::Endpoint& to);
[[nodiscard]] std::expected<void, std::string> send_udp(int fd, std::string_view data);
[[nodiscard]] std::expected<void, std::string> send_udp_to(int fd, std::string_view data,
                                                           const net::Endpoint& to);
net::Endpoint local_endpoint(int fd);

struct Datagram {
  std::string data;
  net::Endpoint sender;
};

enum class ReceiveStatus { Received, TimedOut, TooLong, Failed, WokenUp };
struct Received {
  ReceiveStatus status;
  Datagram datagram;  // for Received
  std::size_t size = 0;  // the datagram's real size, for TooLong
  std::string error;  // for Failed
};

// Waits up to timeout for one datagram of at most max_size bytes; a longer one is
// consumed and reported TooLong. A zero timeout only takes one that is there already.
Received receive_udp(int fd, std::size_t max_size, std::chrono::milliseconds timeout);
// As above, but also ends (WokenUp) when wake_up is signalled; a negative timeout waits
// for a datagram or the wake-up only.
Received receive_udp(int fd, std::size_t max_size, std::chrono::milliseconds timeout,
                     const net::WakeUp& wake_up);

// The first IPv4 address of a host name or dotted address.
std::optional<std::string> resolve_ipv4(const std::string& host);

}  // namespace bk::peers
