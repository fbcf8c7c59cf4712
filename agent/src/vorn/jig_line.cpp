#include "vorn/jig_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "simulator/serial_port.h"

namespace bk::vorn {

namespace {

constexpr int kTimeoutMs = 100;

JigIoError timed_out() { return {JigIoError::Kind::TimedOut, os_error_text(ETIMEDOUT)}; }
JigIoError failed(int error) { return {JigIoError::Kind::Other, os_error_text(error)}; }

class SerialJigLine final : public JigLine {
 public:
  explicit SerialJigLine(SerialPort port) : port_(std::move(port)) {}

  std::expected<void, JigIoError> write(std::span<const std::uint8_t> bytes) override {
    if (auto ready = wait(POLLOUT); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::write(port_.fd(), bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(errno == EAGAIN ? timed_out() : failed(errno));
    // The rest isn't sent afterwards; the caller gets an error instead of a half-written state
    // word passing as success.
    if (static_cast<std::size_t>(n) != bytes.size()) {
      return std::unexpected(JigIoError{JigIoError::Kind::Other, "short write"});
    }
    return {};
  }

  std::expected<std::size_t, JigIoError> read(std::span<std::uint8_t> buffer) override {
    if (auto ready = wait(POLLIN); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::read(port_.fd(), buffer.data(), buffer.size());
    // Returns what has arrived without waiting to fill the buffer, so an answer may come back in
    // part.
    if (n >= 0) return static_cast<std::size_t>(n);
    // Nothing was read although poll() reported the port ready; probe_jig() counts the 0 as a used
    // attempt.
    if (errno == EAGAIN || errno == EINTR) return 0;
    return std::unexpected(failed(errno));
  }

  bool hung_up() override {
    pollfd watched{port_.fd(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, 0);
    return ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  // Readable or writable within the time-out; a hang-up counts as ready, so that the
  // read or write that follows reports it.
  std::expected<void, JigIoError> wait(short events) {
    pollfd watched{port_.fd(), events, 0};
    for (;;) {
      const int ready = ::poll(&watched, 1, kTimeoutMs);
      if (ready > 0) return {};
      if (ready == 0) return std::unexpected(timed_out());
      // An interrupting signal restarts the wait with the full 100 ms, so the total can exceed it.
      if (errno != EINTR) return std::unexpected(failed(errno));
    }
  }

  SerialPort port_;
};

}  // namespace

std::expected<std::unique_ptr<JigLine>, std::string> open_jig_line(const std::string& path) {
  auto port = SerialPort::open(path, PortHolder::Jig);
  if (!port) return std::unexpected(port.error());
  return std::make_unique<SerialJigLine>(std::move(*port));
}

}  // namespace bk::vorn
