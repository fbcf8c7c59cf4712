// Thin POSIX socket helpers shared by the TCP command server, the discovery
// responder and the Vorn link: an owning descriptor, error texts, IPv4 endpoints and a
// shutdown wake-up.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bk::net {

// Closes its descriptor when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
std::string error_text(int error_number);

// An IPv4 address and port, as the peer of a socket or a datagram's sender.
struct Endpoint {
  std::string ip;  // dotted
  std::uint16_t port = 0;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

Endpoint endpoint_of(const sockaddr_in& address);
sockaddr_in socket_address(const std::string& ip, std::uint16_t port);
// "a.b.c.d:port"; none when it is not exactly that.
std::optional<sockaddr_in> parse_endpoint(std::string_view text);
// 0.0.0.0:port.
sockaddr_in any_address(std::uint16_t port);

// Binds a new socket of that type (SOCK_STREAM or SOCK_DGRAM) to 0.0.0.0:port; the error
// text when it cannot.
std::expected<UniqueFd, std::string> bind_any(int type, std::uint16_t port, bool reuse_address);
class WakeUp;
// A TCP connection to address, made without blocking for longer than timeout: a peer
// that drops the handshake must not hold the caller (or an agent that is stopping) for
// the system's two minutes. stopping, when given, ends the wait early ("cancelled"): it is
// asked whenever wake_up is signalled (other signals are cleared), or every 100 ms for a
// caller without a wake-up. The socket is left non-blocking when nonblocking is true.
std::expected<UniqueFd, std::string> connect_tcp(const sockaddr_in& address,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& stopping = {},
                                                 bool nonblocking = false,
                                                 const WakeUp* wake_up = nullptr);
// The port a bound socket got (for port 0).
std::uint16_t local_port(int fd);
// Marks a descriptor close-on-exec, for sockets opened by a library that does not (Asio's
// acceptors and the connections they accept): a program started by this process, or by
// the desktop shell hosting the agent (its web views' processes), must not inherit the
// agent's ports.
void close_on_exec(int fd);

// An eventfd that a thread blocked in wait_readable can be woken with: on shutdown, or
// (cleared before each look at its work) whenever another thread hands it work.
class WakeUp {
 public:
  static std::expected<WakeUp, std::string> make();
  void signal() const;
  // Takes back every signal so far; the owner then looks at its work before waiting again.
  void clear() const;
  int fd() const { return fd_.get(); }

 private:
  explicit WakeUp(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

enum class Readiness { Readable, WokenUp, TimedOut };
// Waits until fd can be read, the wake-up is signalled, or the timeout (milliseconds; -1
// waits for one of the other two) passes.
Readiness wait_readable(int fd, const WakeUp& wake_up, int timeout_ms = -1);

}  // namespace bk::net
