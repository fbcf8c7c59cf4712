#include "vorn/vorn_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <fcntl.h>

#include "common/os_error.h"
#include "platform/log.h"
#include "vorn/line_split.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::link";
constexpr int kConnectTimeoutMs = 5000;
constexpr std::size_t kReadSize = 256;

// Waits for fd's events or the wake-up; false when woken (or on a poll failure).
bool wait_for(int fd, short events, int wake_fd, int timeout_ms, short& revents) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // revents is filled in even when the wake-up came too, so socket events seen in the same poll
    // are not lost.
    revents = fds[0].revents;
    return fds[1].revents == 0;
  }
}

void drain(int wake_fd) {
  // Reading an eventfd returns its count and sets it to zero, so three wakes before one drain are
  // cleared together.
  std::uint64_t count = 0;
  [[maybe_unused]] const auto drained = ::read(wake_fd, &count, sizeof count);
}

// A connected TCP socket to address:port, or the error text. The wait is bounded and
// ends early when the link is asked to stop (messages queued meanwhile wait).
std::expected<net::UniqueFd, std::string> connect_to(const std::string& address, std::uint16_t port,
                                                     int wake_fd, const std::function<bool()>& stopping) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); status != 0) {
    return std::unexpected(std::string(::gai_strerror(status)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error_text());
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    short revents = 0;
    while (revents == 0) {
      // The time left is worked out afresh on each pass, so wake-ups from queued messages do not
      // stretch the limit: after one at 2000 ms, the next poll waits at most 3000.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error_text(ETIMEDOUT));
      if (!wait_for(fd.get(), POLLOUT, wake_fd, static_cast<int>(left.count()), revents)) {
        drain(wake_fd);
        if (stopping()) return std::unexpected(std::string("cancelled"));
      }
    }
    // A writable or failed socket only says the attempt is over; SO_ERROR tells how it went, with
    // 0 for connected.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::unexpected(os_error_text(error));
  }
  return fd;
}

}  // namespace

VornLink::VornLink(std::string address, std::uint16_t port, LineHandler on_line, ClosedHandler on_closed)
    : address_(std::move(address)),
      port_(port),
      on_line_(std::move(on_line)),
      on_closed_(std::move(on_closed)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // The reader has to exist before the link thread, because a connection that fails at once ends
  // in finish, which joins reader_.
  reader_ = std::thread([this] { read_lines(); });
  link_ = std::thread([this] { run(); });
}

VornLink::~VornLink() {
  {
    std::lock_guard lock(tx_mutex_);
    stopping_ = true;
  }
  wake();
  if (link_.joinable()) link_.join();
  rx_->close();
  if (reader_.joinable()) reader_.join();
}

void VornLink::write_queue(std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(tx_mutex_);
    // ended takes ack_mutex_ while tx_mutex_ is held, so no code may take the two in the other
    // order.
    if (closing_ || stopping_ || ended()) return;
    if (tx_.size() >= kMaxQueued) {
      log::warn(kModule, "VORN send queue full; {} bytes dropped", bytes.size());
      return;
    }
    tx_.emplace_back(std::move(bytes));
  }
  wake();
}

void VornLink::write_queue(std::string_view text) {
  write_queue(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void VornLink::close() {
  {
    std::lock_guard lock(tx_mutex_);
    if (closing_) return;
    closing_ = true;
    // The marker skips the kMaxQueued check, so a full queue cannot stop the link from closing.
    tx_.emplace_back(EndMarker{});
  }
  wake();
}

bool VornLink::ended() const {
  std::lock_guard lock(ack_mutex_);
  return ended_;
}

std::expected<void, std::string> VornLink::wait_connected(std::stop_token stop) {
  std::unique_lock lock(ack_mutex_);
  ack_changed_.wait(lock, stop, [&] { return connected_ || ended_; });
  if (connected_) return {};
  if (ended_) return std::unexpected(connect_error_.empty() ? std::string("the link closed") : connect_error_);
  return std::unexpected(std::string(kStopping));
}

AckResult VornLink::wait_ack(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(ack_mutex_);
  ack_changed_.wait_for(lock, stop, timeout, [&] { return ack_.has_value() || ended_; });
  if (!ack_) return {};
  const AckResult result{true, *ack_};
  ack_.reset();
  return result;
}

void VornLink::store_ack(std::int8_t value) {
  {
    std::lock_guard lock(ack_mutex_);
    ack_ = value;
  }
  ack_changed_.notify_all();
}

void VornLink::clear_ack() {
  std::lock_guard lock(ack_mutex_);
  ack_.reset();
}

void VornLink::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

void VornLink::read_lines() {
  while (auto line = rx_->recv()) on_line_(*this, *line);
}

void VornLink::run() {
  clear_ack();
  log::debug(kModule, "Clear VORN connection_flag");
  log::info(kModule, "Connect to {}:{}", address_, port_);
  auto connected = connect_to(address_, port_, wake_fd_.get(), [this] {
    std::lock_guard lock(tx_mutex_);
    return stopping_;
  });
  if (!connected) {
    log::warn(kModule, "Failed to connect to simulator on {}: {}", address_, connected.error());
    finish(connected.error());
    return;
  }
  net::UniqueFd socket = std::move(*connected);
  log::debug(kModule, "set_nonblocking...");
  const int one = 1;
  log::debug(kModule, "set_nodelay...");
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  log::info(kModule, "Connected to VORN");
  set_connected();

  std::deque<Outgoing> sending;  // taken from the queue, in order
  std::size_t written = 0;       // of the front message
  std::string pending;
  std::size_t dropped = 0;
  bool running = true;
  while (running) {
    {
      std::lock_guard lock(tx_mutex_);
      if (stopping_) break;
      while (!tx_.empty()) {
        sending.push_back(std::move(tx_.front()));
        tx_.pop_front();
      }
    }
    // Each message goes out whole before the next; a full socket buffer leaves the
    // rest for when poll says there is room, while reading goes on.
    while (!sending.empty()) {
      if (std::holds_alternative<EndMarker>(sending.front())) {
        running = false;
        break;
      }
      const auto& bytes = std::get<std::vector<std::uint8_t>>(sending.front());
      if (written == 0) log::debug(kModule, ">>>>>>>> TCP write {} bytes...", bytes.size());
      const ssize_t sent = ::send(socket.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) {
        log::warn(kModule, "  Write error {}", os_error_text());
        sending.pop_front();
        written = 0;
        continue;
      }
      written += static_cast<std::size_t>(sent);
      if (written == bytes.size()) {
        log::debug(kModule, "... {} bytes written", bytes.size());
        sending.pop_front();
        written = 0;
      }
    }
    if (!running) break;

    const bool blocked_write = !sending.empty();
    short revents = 0;
    if (!wait_for(socket.get(), static_cast<short>(POLLIN | (blocked_write ? POLLOUT : 0)), wake_fd_.get(),
                  -1, revents)) {
      drain(wake_fd_.get());
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    char buffer[kReadSize];
    const ssize_t received = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (received <= 0) {
      if (received < 0) log::warn(kModule, "Sim TCP read error {}", os_error_text());
      break;
    }
    log::debug(kModule, "TCP Received {} bytes", received);
    std::vector<std::string> lines;
    const std::size_t dropped_before = dropped;
    pending = split_rx(std::move(pending), std::string_view(buffer, static_cast<std::size_t>(received)),
                       lines, dropped);
    if (dropped != dropped_before) log::warn(kModule, "VORN line over {} bytes dropped", kMaxLineLength);
    for (auto& line : lines) {
      if (!rx_->send(std::move(line))) break;
    }
  }
  log::info(kModule, ">>>> Closing TCP connection");
  socket.reset();
  finish();
}

void VornLink::set_connected() {
  {
    std::lock_guard lock(ack_mutex_);
    connected_ = true;
  }
  ack_changed_.notify_all();
}

void VornLink::finish(std::string error) {
  {
    std::lock_guard lock(ack_mutex_);
    ended_ = true;
    connect_error_ = std::move(error);
  }
  ack_changed_.notify_all();
  // The reader hands on what arrived before the end, so "disconnected" comes last.
  rx_->close();
  if (reader_.joinable()) reader_.join();
  if (on_closed_) on_closed_();
}

}  // namespace bk::vorn
