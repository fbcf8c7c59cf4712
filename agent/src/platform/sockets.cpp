#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/os_error.h"

namespace bk::net {

// release empties other before the old descriptor is closed, so a descriptor never has two owners.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Closes the held descriptor first, so fd must not be the one already held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string error_text(int error_number) {
  return os_error_text(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

Endpoint endpoint_of(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return {text, ntohs(address.sin_port)};
}

// ip must already be a dotted address: the result of the conversion is not checked here, unlike in
// parse_endpoint.
sockaddr_in socket_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

std::optional<sockaddr_in> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string ip(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The parse must use up all the text: "80x" stops at the x, and 65536 does not fit the 16-bit
  // port. Both are refused, as is an empty port.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton returns 1 only for a full dotted address, so host names and an empty ip end here.
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

sockaddr_in any_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return address;
}

std::expected<UniqueFd, std::string> bind_any(int type, std::uint16_t port, bool reuse_address) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(error_text(errno));
  // Must be set before bind to have an effect. It lets a restarted server take its TCP port again
  // while old connections linger in TIME_WAIT.
  if (reuse_address) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in address = any_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(error_text(errno));
  }
  // The socket is only bound; a stream socket still needs listen.
  return fd;
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Port 0 in bind_any lets the system choose, and this tells which port it chose. A result of 0
// means that the query failed.
std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::expected<WakeUp, std::string> WakeUp::make() {
  // Non-blocking, so that signal returns at once even when the counter is full.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return std::unexpected(error_text(errno));
  return WakeUp(std::move(fd));
}

void WakeUp::signal() const {
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is signalled already.
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeUp::clear() const {
  std::uint64_t count = 0;
  // Non-blocking: an unsignalled eventfd answers EAGAIN, which is just as good.
  [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof count);
}

Readiness wait_readable(int fd, const WakeUp& wake_up, int timeout_ms) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_up.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Out of kernel memory or the like: pause briefly (still wakeable) and let the
      // caller try again rather than spin or give up for good.
      pollfd wake = {wake_up.fd(), POLLIN, 0};
      return ::poll(&wake, 1, 100) > 0 ? Readiness::WokenUp : Readiness::TimedOut;
    }
    if (ready == 0) return Readiness::TimedOut;
    // The wake-up wins: a stopping thread must not take on more work.
    if (fds[1].revents != 0) return Readiness::WokenUp;
    // poll also reports a hang-up or an error on fd unasked. Those count as readable, and the
    // caller's next read finds out which it was.
    return Readiness::Readable;
  }
}

std::expected<UniqueFd, std::string> connect_tcp(const sockaddr_in& address,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& stopping,
                                                 bool nonblocking, const WakeUp* wake_up) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(error_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (stopping && stopping()) return std::unexpected(std::string("cancelled"));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(error_text(ETIMEDOUT));
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake_up ? wake_up->fd() : -1, POLLIN, 0}};
      // Without a wake-up, stopping can only be asked between slices.
      const long wait = stopping && !wake_up ? std::min<long>(left.count(), 100) : left.count();
      const int ready = ::poll(fds, 2, static_cast<int>(wait));
      if (ready < 0 && errno != EINTR) return std::unexpected(error_text(errno));
      if (ready <= 0) continue;
      if (fds[0].revents != 0) break;
      // Signalled: a stop is seen at the top; anything else is the owner's to look at later.
      if (!(stopping && stopping())) wake_up->clear();
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::unexpected(error_text(error));
  }
  if (!nonblocking) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(error_text(errno));
    }
  }
  return fd;
}

}  // namespace bk::net
