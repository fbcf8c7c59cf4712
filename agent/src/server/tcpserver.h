// The TCP command server: plain TCP clients that speak newline-delimited JSON. Each
// client is registered as a Basic responder and served like a WebSocket client: its
// lines become client_message events, replies come back through the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/event.h"
#include "server/connections.h"

namespace bk::tcpserver {

// Per client: input without a line feed, and replies queued for a client that does not
// read, are bounded; past either the client is disconnected.
inline constexpr std::size_t kMaxPendingInput = 64u << 20;
inline constexpr std::size_t kMaxQueuedOutput = 64u << 20;

// Posts one client_message per complete JSON line at the front of pending (empty lines
// are skipped, invalid JSON is dropped) and returns how many bytes those lines took; an
// unfinished last line is left for more input.
std::size_t dispatch_commands(std::string_view pending, std::uint32_t connection_id,
                              const ClientOrigin& origin, const EventSender& events);

// A listener on 0.0.0.0:port; the listener and every client run on one I/O thread. A
// client ends when its stream ends (or breaks, or it overruns a limit): it then posts
// connection_closed (null list), leaves the registry and posts connection_closed again
// with the clients that remain.
class TcpServer {
 public:
  // Binds and starts accepting; the error text when the port cannot be bound.
  static std::expected<std::unique_ptr<TcpServer>, std::string> start(
      EventSender events, std::shared_ptr<Connections> registry, std::uint16_t port);
  // Closes the listener and every client (each ends as above) and joins the I/O thread.
  // Must not run while holding the registry's lock: closing clients take it.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The bound port (the one chosen by the system when started on port 0).
  std::uint16_t port() const;

  class Impl;

 private:
  explicit TcpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bk::tcpserver
