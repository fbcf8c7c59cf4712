// VornLink: the TCP command link to one Vorn (port 8118). The link thread connects,
// writes the queued messages (each one whole, in order) and reads the device's bytes;
// the reader thread hands every complete line to the owner's handler. The owner can wait
// for the connect's outcome, and an acknowledgement slot lets a transfer wait for the
// device's {"ack": n}; both waits also end at the caller's stop. The link owns and joins
// both threads; once it has ended it stays ended (a new link is made for a new connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "platform/sockets.h"

namespace bk::vorn {

inline constexpr std::uint16_t kCommandPort = 8118;
// Why a wait ended early at its caller's stop.
inline constexpr std::string_view kStopping = "the agent is stopping";

struct AckResult {
  bool arrived = false;
  std::int8_t value = 0;
};

class VornLink {
 public:
  // Called on the reader thread with the link the line came in on.
  using LineHandler = std::function<void(VornLink& link, const std::string& line)>;
  using ClosedHandler = std::function<void()>;                       // on the link thread, last

  // Queued messages beyond this are dropped with a log line (nothing the agent sends
  // comes near it: transfers wait for an acknowledgement per frame).
  static constexpr std::size_t kMaxQueued = 4096;

  VornLink(std::string address, std::uint16_t port, LineHandler on_line, ClosedHandler on_closed);
  ~VornLink();
  VornLink(const VornLink&) = delete;
  VornLink& operator=(const VornLink&) = delete;

  // Queues bytes for the device; dropped once the link has ended or closing was asked.
  void write_queue(std::vector<std::uint8_t> bytes);
  void write_queue(std::string_view text);
  // Queues the end marker: the link closes once everything before it is written.
  void close();
  bool ended() const;
  const std::string& address() const { return address_; }

  // Waits until the link thread's connect has succeeded or failed (it gives up by itself
  // after a few seconds), or stop is requested; the connect's error text on failure.
  [[nodiscard]] std::expected<void, std::string> wait_connected(std::stop_token stop);

  // Waits for the next acknowledgement, at most timeout; it is taken from the slot, so
  // every acknowledgement serves one wait. Returns at once (not arrived) once the link
  // has ended or stop is requested.
  [[nodiscard]] AckResult wait_ack(std::chrono::milliseconds timeout, std::stop_token stop = {});
  void store_ack(std::int8_t value);
  void clear_ack();

 private:
  struct EndMarker {};
  using Outgoing = std::variant<std::vector<std::uint8_t>, EndMarker>;

  void run();
  void read_lines();
  void set_connected();
  void finish(std::string error = {});
  void wake();

  const std::string address_;
  const std::uint16_t port_;
  LineHandler on_line_;
  ClosedHandler on_closed_;

  std::mutex tx_mutex_;
  std::deque<Outgoing> tx_;
  bool closing_ = false;
  bool stopping_ = false;
  net::UniqueFd wake_fd_;

  ChannelPtr<std::string> rx_ = Channel<std::string>::make();

  // The link's state as its waiters see it: the connect's outcome, the ack slot, the end.
  mutable std::mutex ack_mutex_;
  std::condition_variable_any ack_changed_;
  std::optional<std::int8_t> ack_;
  bool connected_ = false;
  std::string connect_error_;
  bool ended_ = false;

  std::thread reader_;
  std::thread link_;
};

}  // namespace bk::vorn
