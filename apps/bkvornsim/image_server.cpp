/*
 * Serves still-image requests from poll callbacks without ever blocking on a socket. Each call of
 * watch registers the listener and the open connections with events that fit their state at that
 * moment. A connection gathers request bytes until http_reply yields a reply, then moves to
 * sending, and is closed and erased as soon as serve returns false.
 */
#include "image_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http_reply.h"
#include "sockets.h"

namespace bk::vornsim {

std::expected<std::unique_ptr<ImageServer>, std::string> ImageServer::listen(const std::string& address,
                                                                             std::uint16_t port, std::string jpeg) {
  auto listener = bound_socket(SOCK_STREAM, address, port);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<ImageServer> server(new ImageServer(std::move(jpeg)));
  // From here the server owns the descriptor, and its destructor closes it.
  server->listener_ = *listener;
  return server;
}

ImageServer::~ImageServer() {
  for (const auto& connection : connections_) ::close(connection->fd);
  if (listener_ >= 0) ::close(listener_);
}

void ImageServer::watch(headsim::PollSet& set) {
  set.add(listener_, POLLIN, [this](short) { accept_connection(); });
  for (const auto& connection : connections_) {
    // A held answer waits with no events asked for: only a hang-up wakes it.
    const short events = !connection->answered ? POLLIN : holding_ ? 0 : POLLOUT;
    // The raw pointer survives growth of the vector, which moves the unique_ptrs but not the
    // Connections they own.
    set.add(connection->fd, events, [this, raw = connection.get()](short revents) {
      if (!serve(*raw, revents)) close_connection(raw);
    });
  }
}

void ImageServer::accept_connection() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // The surplus connection is accepted first and then closed, because one left in the backlog
  // would keep the listener readable and wake the poll again and again.
  if (connections_.size() >= kMaxImageConnections) {
    ::close(fd);
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connections_.push_back(std::move(connection));
}

bool ImageServer::serve(Connection& connection, short revents) {
  if (!connection.answered) {
    if (revents & (POLLERR | POLLNVAL)) return false;
    char buffer[4096];
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    connection.request.append(buffer, static_cast<std::size_t>(got));
    auto reply = http_reply(connection.request, jpeg_);
    if (!reply) return true;
    connection.response = std::move(*reply);
    connection.answered = true;
  }
  // A request completed just above falls through to here, so its reply starts going out without
  // another poll round.
  if (holding_) return (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  while (!connection.response.empty()) {
    const ssize_t sent = ::send(connection.fd, connection.response.data(), connection.response.size(),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return true;
    if (sent < 0) return false;
    // A send may be partial: if 600 of 1000 bytes go, the other 400 stay for the next turn.
    connection.response.erase(0, static_cast<std::size_t>(sent));
  }
  ++answered_;
  return false;  // all sent: one request per connection
}

std::size_t ImageServer::held() const {
  if (!holding_) return 0;
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->answered; }));
}

void ImageServer::close_connection(Connection* connection) {
  ::close(connection->fd);
  // This destroys the Connection, so the pointer must not be used afterwards.
  std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
}

}  // namespace bk::vornsim
