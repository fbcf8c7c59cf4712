// A line client of the agent's TCP command port: sends JSON lines and reads the replies,
// each ended by a blank line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace bk::test {

using nlohmann::json;

// A line client of the agent's command port, as a range tablet or a script would be.
class TcpClient {
 public:
  // Connects to host:port (loopback unless told; only ever an address of the test's own
  // namespace), retrying while a starting agent is not listening yet.
  explicit TcpClient(std::uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(10),
                     const std::string& host = "127.0.0.1") {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    host_ = host;
    do {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) break;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    if (fd_ >= 0) {
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // "address:port" as the server sees this client.
  std::string address() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return host_ + ":" + std::to_string(ntohs(local.sin_port));
  }

  // Ends the sending side only, as a pipe's end of input does; replies still arrive.
  void end_input() { ::shutdown(fd_, SHUT_WR); }

  // Sends all of text; false once the other side is gone.
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Exactly the next count bytes, or what came before the timeout or the end.
  std::string read_bytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.size() < count && fill(deadline)) {
    }
    const std::string head = received_.substr(0, count);
    received_.erase(0, head.size());
    return head;
  }

  // The next reply: the text before the next blank line, as JSON.
  std::optional<json> next_message(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = received_.find("\n\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    json value = json::parse(received_.substr(0, end), nullptr, false);
    received_.erase(0, end + 2);
    return value;
  }

  // The next reply whose "response" is name, skipping others.
  std::optional<json> next_response(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto message = next_message(std::max(left, std::chrono::milliseconds(0)));
      if (!message) return std::nullopt;
      if (message->is_object() && message->value("response", "") == name) return message;
    }
  }

  // True when the server closes this connection before the timeout; discards data.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) received_.clear();
    return closed_;
  }

 private:
  // Reads what is there; false on time-out or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  std::string host_;
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace bk::test
