// The WebSocket server on 0.0.0.0:port: clients must offer the "brask-websocket"
// subprotocol; each accepted client is registered as a responder and its text frames
// become client commands. Sessions run on one I/O thread, each on its own strand; other
// threads reach a client only by queueing a write for that thread, so every socket has one
// owner.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/event.h"
#include "platform/object_store.h"
#include "server/connections.h"
#include "server/origin_policy.h"

namespace bk::websocket {

inline constexpr const char* kSubprotocol = "brask-websocket";
// A client whose message, or whose backlog of unsent replies, passes this is dropped.
inline constexpr std::size_t kMessageLimit = 64u << 20;

class WebSocketServer {
 public:
  // Binds synchronously; an error text (the reason) when the port cannot be bound.
  // Upgrades from pages the policy refuses are answered 403; "savebin:" frames are stored
  // in objects.
  static std::expected<std::unique_ptr<WebSocketServer>, std::string> start(
      std::shared_ptr<Connections> registry, EventSender events, std::uint16_t port,
      OriginPolicy origins, ObjectStore objects);
  // Stops accepting, closes every client and joins the I/O thread.
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  struct State;

 private:
  explicit WebSocketServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace bk::websocket
