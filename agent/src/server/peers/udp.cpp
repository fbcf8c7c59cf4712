#include "server/peers/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace bk::peers {

std::expected<net::UniqueFd, std::string> bind_udp() { return net::bind_any(SOCK_DGRAM, 0, false); }

// No packet is sent: on a datagram socket, connect fixes the target for send_udp and limits
// reception to that peer.
std::expected<void, std::string> connect_udp(int fd, const net::Endpoint& to) {
  const sockaddr_in address = net::socket_address(to.ip, to.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(net::error_text(errno));
  }
  return {};
}

std::expected<void, std::string> send_udp(int fd, std::string_view data) {
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(net::error_text(errno));
  }
  return {};
}

std::expected<void, std::string> send_udp_to(int fd, std::string_view data,
                                             const net::Endpoint& to) {
  const sockaddr_in address = net::socket_address(to.ip, to.port);
  if (::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return std::unexpected(net::error_text(errno));
  }
  return {};
}

// A default Endpoint is returned when the socket's address cannot be read.
net::Endpoint local_endpoint(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return net::endpoint_of(address);
}

namespace {

// Takes one datagram that is there already.
Received read_datagram(int fd, std::size_t max_size) {
  std::vector<char> buffer(max_size + 1);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // MSG_TRUNC reports the datagram's real size, so a long one is seen as such.
  const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &length);
  if (size < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return {ReceiveStatus::TimedOut, {}, 0, {}};
    }
    // A member that is not there yet answers with an ICMP error; that is no reason to stop.
    if (errno == ECONNREFUSED) return {ReceiveStatus::TimedOut, {}, 0, {}};
    return {ReceiveStatus::Failed, {}, 0, net::error_text(errno)};
  }
  if (static_cast<std::size_t>(size) > max_size) {
    return {ReceiveStatus::TooLong, {}, static_cast<std::size_t>(size), {}};
  }
  return {ReceiveStatus::Received,
          {std::string(buffer.data(), static_cast<std::size_t>(size)), net::endpoint_of(from)},
          0,
          {}};
}

}  // namespace

Received receive_udp(int fd, std::size_t max_size, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) return read_datagram(fd, max_size);
  pollfd waiting{fd, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready == 0) return {ReceiveStatus::TimedOut, {}, 0, {}};
  if (ready < 0) {
    if (errno == EINTR) return {ReceiveStatus::TimedOut, {}, 0, {}};
    return {ReceiveStatus::Failed, {}, 0, net::error_text(errno)};
  }
  return read_datagram(fd, max_size);
}

Received receive_udp(int fd, std::size_t max_size, std::chrono::milliseconds timeout,
                     const net::WakeUp& wake_up) {
  const int timeout_ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  switch (net::wait_readable(fd, wake_up, timeout_ms)) {
    case net::Readiness::Readable: return read_datagram(fd, max_size);
    case net::Readiness::WokenUp: return {ReceiveStatus::WokenUp, {}, 0, {}};
    case net::Readiness::TimedOut: break;
  }
  return {ReceiveStatus::TimedOut, {}, 0, {}};
}

// Uses the first IPv4 address found and blocks for as long as the lookup takes.
std::optional<std::string> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // Copied out here because the address list is freed on the next line.
  const auto ip = net::endpoint_of(*reinterpret_cast<const sockaddr_in*>(found->ai_addr)).ip;
  ::freeaddrinfo(found);
  return ip;
}

}  // namespace bk::peers
