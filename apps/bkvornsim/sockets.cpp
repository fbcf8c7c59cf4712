/*
 * Opens IPv4 sockets and reports failures as texts; on success the caller owns the descriptor and
 * has to close it.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk::vornsim {

// Reads errno, so call it before anything else that could change it.
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<int, std::string> bound_socket(int type, const std::string& address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + address);
  }
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error("socket"));
  // Lets a restarted emulator bind its port while old connections still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const std::string where = address + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    // The text is made before close, which may overwrite errno.
    const std::string error = os_error(where);
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace bk::vornsim
