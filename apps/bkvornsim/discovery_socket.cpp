/*
 * Receives UDP datagrams through the poll loop and sends whatever answer_ returns to the address
 * each came from. listen binds the socket and watch registers it for one poll round. serve then
 * takes one datagram per call, leaving further ones in the socket for the next round.
 */
#include "discovery_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery_answer.h"
#include "sockets.h"

namespace bk::vornsim {

std::expected<std::unique_ptr<DiscoverySocket>, std::string> DiscoverySocket::listen(Answer answer) {
  auto fd = bound_socket(SOCK_DGRAM, "0.0.0.0", kDiscoveryPort);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<DiscoverySocket> socket(new DiscoverySocket(std::move(answer)));
  socket->fd_ = *fd;
  return socket;
}

DiscoverySocket::~DiscoverySocket() {
  if (fd_ >= 0) ::close(fd_);
}

void DiscoverySocket::watch(headsim::PollSet& set) {
  set.add(fd_, POLLIN, [this](short) { serve(); });
}

void DiscoverySocket::serve() {
  char datagram[512];
  sockaddr_in sender{};
  // recvfrom reads this as the room available and writes back the length of the address.
  socklen_t sender_length = sizeof sender;
  const ssize_t got = ::recvfrom(fd_, datagram, sizeof datagram, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (got < 0) return;
  const auto answer = answer_(std::string_view(datagram, static_cast<std::size_t>(got)));
  // No answer means silence: the sender gets no error reply.
  if (!answer) return;
  ::sendto(fd_, answer->data(), answer->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sender),
           sender_length);
}

}  // namespace bk::vornsim
