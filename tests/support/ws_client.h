// A WebSocket client as the user interface is one: Beast, subprotocol "brask-websocket"
// by default. Reads wait at most the given time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bk::test {

struct WsOptions {
  std::string host = "127.0.0.1";  // an address of the test's namespace
  std::uint16_t port = 11772;
  std::optional<std::string> subprotocol = "brask-websocket";
  std::string target = "/";
  std::string origin;  // sent as the Origin header when not empty
};

class WsClient {
 public:
  // Connects and completes the handshake; on failure error (when given) says why,
  // including the HTTP status of a rejected upgrade.
  static std::unique_ptr<WsClient> connect(const WsOptions& options = {}, std::string* error = nullptr);
  ~WsClient();

  bool send(const std::string& text, bool binary = false);
  // The next text message, or none after the timeout or when the connection ended.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Skips messages until one whose JSON matches; none on time-out.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<nlohmann::json> wait_for_response(const std::string& response,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a ping and returns the payload of the pong seen before the answer to a
  // following "info" command.
  std::optional<std::string> ping(const std::string& payload,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The close code the server sent, once a read saw the connection end.
  std::optional<std::uint16_t> close_code() const;
  // A clean close handshake.
  void close();
  // Sends a Close frame and nothing more: the socket stays open and unread, as a client
  // that never finishes the closing handshake leaves it.
  bool send_close_frame_only();
  // Drops the TCP connection without a close frame.
  void drop();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bk::test
