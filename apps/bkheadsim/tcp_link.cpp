/*
 * Serves one TCP client at a time through a poll loop. Each round watches either the connected
 * client or, without one, the listener, so accepting resumes once the client is dropped. Received
 * bytes go straight to a callback, while outgoing ones pass through the pending_ queue, and a
 * failed read or flush ends the connection.
 */
#include "tcp_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk::headsim {

namespace {
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

std::expected<std::unique_ptr<TcpLink>, std::string> TcpLink::listen(const std::string& address,
                                                                     Received received,
                                                                     Disconnected disconnected) {
  // An early return below destroys link, whose destructor closes the listener if it was opened.
  std::unique_ptr<TcpLink> link(new TcpLink(std::move(received), std::move(disconnected)));
  link->address_ = address;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kHeadTcpPort);
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + address);
  }
  link->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (link->listener_ < 0) return std::unexpected(os_error("socket"));
  const int on = 1;
  ::setsockopt(link->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(link->listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return std::unexpected(os_error(address + ":" + std::to_string(kHeadTcpPort)));
  }
  if (::listen(link->listener_, 4) != 0) return std::unexpected(os_error("listen"));
  return link;
}

TcpLink::~TcpLink() {
  // Closed directly rather than through drop_client, so disconnected_ is not called during
  // destruction.
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

void TcpLink::watch(PollSet& set) {
  if (client_ >= 0) {
    const int client = client_;
    set.add(client_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)),
            [this, client](short revents) {
              // The events belong to the descriptor polled; an earlier handler of this round may
              // have dropped that client.
              if (client != client_) return;
              if (revents & (POLLIN | POLLHUP | POLLERR)) read_client();
              if ((revents & POLLOUT) && client_ >= 0 && !flush(client_)) drop_client();
            });
  } else if (listener_ >= 0) {
    set.add(listener_, POLLIN, [this](short) { accept_client(); });
  }
}

void TcpLink::accept_client() {
  if (client_ >= 0 || listener_ < 0) return;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client_ < 0) return;  // gone again before we took it
  const int on = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TcpLink::read_client() {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = ::read(client_, buffer, sizeof buffer);
    if (got > 0) {
      received_(buffer, static_cast<std::size_t>(got));
      // The callback may have dropped the client, for instance through a failed send.
      if (client_ < 0) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    // Reached on end of stream (0 bytes) or a real error.
    drop_client();
    return;
  }
}

bool TcpLink::send(const Bytes& bytes) {
  if (client_ < 0) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (!flush(client_)) {
    drop_client();
    return false;
  }
  return true;
}

void TcpLink::drop_client() {
  if (client_ < 0) return;
  ::close(client_);
  client_ = -1;
  pending_.clear();
  // Comes last, so the callback already sees no client: a send from it returns false and a nested
  // drop_client does nothing.
  disconnected_();
}

void TcpLink::vanish() {
  drop_client();
  if (listener_ >= 0) ::close(listener_);
  // With both descriptors at -1, watch adds nothing more to the poll set.
  listener_ = -1;
}

}  // namespace bk::headsim
