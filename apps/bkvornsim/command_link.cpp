/*
 * Serves one TCP client at a time without blocking the poll loop. watch registers either the
 * listener or the connected client, so a new connection is accepted after the current one is gone.
 * Bytes read go straight to received_; bytes to send pass through pending_, which flush empties as
 * far as the socket allows. A failed write, the end of the stream or too large a backlog leads to
 * drop, which resets the state and reports through closed_.
 */
#include "command_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sockets.h"

namespace bk::vornsim {

namespace {
// An agent that leaves this much unread is taken to be gone.
constexpr std::size_t kMaxPending = 1024 * 1024;
}  // namespace

std::expected<std::unique_ptr<CommandLink>, std::string> CommandLink::listen(const std::string& address,
                                                                             Received received, Closed closed) {
  auto listener = bound_socket(SOCK_STREAM, address, kCommandPort);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<CommandLink> link(new CommandLink(std::move(received), std::move(closed)));
  link->listener_ = *listener;
  return link;
}

CommandLink::~CommandLink() {
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

void CommandLink::watch(headsim::PollSet& set) {
  if (client_ < 0) {
    set.add(listener_, POLLIN, [this](short) { accept_client(); });
    return;
  }
  const int client = client_;
  // POLLOUT is asked for while something is queued; an idle socket is nearly always writable, and
  // poll would return at once each round.
  set.add(client_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), [this, client](short revents) {
    if (client != client_) return;  // dropped by an earlier handler of this round
    if (revents & (POLLIN | POLLHUP | POLLERR)) read_client();
    if ((revents & POLLOUT) && client_ >= 0 && !flush()) drop();
  });
}

void CommandLink::accept_client() {
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client_ < 0) return;  // gone again before we took it
  const int on = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void CommandLink::read_client() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(client_, buffer, sizeof buffer);
    if (got > 0) {
      received_(std::string_view(buffer, static_cast<std::size_t>(got)));
      // received_ may have dropped the link, and reading on would use a descriptor of -1.
      if (client_ < 0) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    drop();
    return;
  }
}

bool CommandLink::send(std::string_view bytes) {
  if (client_ < 0) return false;
  pending_.append(bytes);
  if (pending_.size() > kMaxPending || !flush()) {
    drop();
    return false;
  }
  return true;
}

bool CommandLink::flush() {
  while (!pending_.empty()) {
    const ssize_t sent = ::send(client_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return true;  // the rest goes when the socket is writable
    if (sent < 0) return false;
    pending_.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

void CommandLink::drop() {
  if (client_ < 0) return;
  ::close(client_);
  // State is reset before closed_ runs, so the callback finds connected() false and a nested drop
  // returns at once.
  client_ = -1;
  pending_.clear();
  closed_();
}

}  // namespace bk::vornsim
