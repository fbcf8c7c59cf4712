// Server: owns the agent's listeners, the connection registry and the server-control
// thread, which carries out the server's own requests ("diag", "ctrl", "p2p") and
// delivers client messages that reach it through its channel. The event loop writes
// its replies to the registry directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/event.h"
#include "common/message.h"
#include "platform/object_store.h"
#include "server/connections.h"
#include "server/discovery.h"
#include "server/origin_policy.h"
#include "server/peers/peer_to_peer_server.h"
#include "server/server_ports.h"
#include "server/tcpserver.h"
#include "server/webserver.h"
#include "server/websocket.h"

namespace bk {

// Bits of the server status byte.
enum ServerBit : std::uint8_t { kHttpBit = 1, kWebSocketBit = 2, kTcpBit = 4 };

// One listener that Server::start was asked to start: listening, or why it is not.
struct ListenerReport {
  std::string name;  // "HTTP", "WebSocket", "TCP", "discovery UDP"
  std::uint16_t port = 0;
  std::string error;  // empty when it listens
  bool listening() const { return error.empty(); }
};

// What an internal server request asks the control thread to do.
struct ServerAction {
  enum class Kind : std::uint8_t { Start, Stop, P2pRegister, P2pBroadcast };
  Kind kind;
  std::uint8_t server = 0;  // a ServerBit, for Start and Stop
  json value;               // for the peer actions
  bool operator==(const ServerAction&) const = default;
};

// Turns an internal request into actions; posts the "diag" answer itself. Absent when the
// request carries no actions at all (not an object, no "req", "diag", unknown).
std::optional<std::vector<ServerAction>> internal_message(std::uint32_t connection_count,
                                                          const json& request,
                                                          const EventSender& event_sender);

class Server {
 public:
  // Start results besides success.
  static constexpr int kHttpFailed = 1;
  static constexpr int kWebSocketFailed = 2;

  // Clients' commands and connections go to events (the event loop's channel); binary
  // uploads are stored in objects; peer groups meet through relay_host (config.json
  // "relay_host"), and without one peer requests are logged and dropped.
  Server(ServerPorts ports, EventSender events, ObjectStore objects,
         std::optional<std::string> relay_host);
  // Stops the control thread and every listener this server started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The link to the peer group, starting the relay thread on first use; none when no
  // relay is configured.
  peers::PeerToPeerServer* prepare_peer_to_peer();

  ChannelPtr<Message> clone_tx() const { return message_channel_; }
  // Every client connection of this server.
  const std::shared_ptr<Connections>& registry() const { return registry_; }

  // Starts the listeners the flags allow; 0 on success, kHttpFailed or kWebSocketFailed.
  // Browsers may use the agent from its own pages and from the allowed origins (exact
  // texts such as "http://example.test:8080").
  [[nodiscard]] int start(const std::string& web_root, std::uint32_t flags,
                          std::vector<std::string> allowed_origins);
  // Why the last listener failed to start, naming its port ("" when none failed).
  const std::string& start_error() const { return start_error_; }
  // The listeners start was asked for, in the order it started them.
  const std::vector<ListenerReport>& started_listeners() const { return start_report_; }

  std::uint8_t status() const;
  void update_status(std::uint8_t bits, bool on);
  static void broadcast_server_status(const EventSender& event_sender, std::uint8_t status);
  static void post_event(const EventSender& event_sender, Event event);


 private:
  void control_loop();
  void execute(const ServerAction& action);
  [[nodiscard]] bool start_web_server();
  [[nodiscard]] bool start_web_sockets();
  // Starts the TCP command server and the discovery responder; true when the TCP one runs.
  bool start_tcp_server();

  const std::uint16_t http_port_;
  const std::uint16_t ws_port_;
  const std::uint16_t tcp_port_;
  const std::uint16_t discovery_port_;
  const EventSender event_sender_;
  const ObjectStore objects_;
  ChannelPtr<Message> message_channel_;
  mutable std::mutex status_mutex_;
  std::uint8_t status_ = 0;
  std::string web_root_;
  OriginPolicy origins_;
  std::shared_ptr<Connections> registry_;
  std::string start_error_;
  std::vector<ListenerReport> start_report_;
  std::string tcp_error_;
  std::string discovery_error_;
  // Every listener ever started; a "ctrl" start adds another (which fails to bind while
  // the first still holds the port).
  std::vector<std::unique_ptr<webserver::WebServer>> web_servers_;
  std::vector<std::unique_ptr<websocket::WebSocketServer>> websocket_servers_;
  std::vector<std::unique_ptr<tcpserver::TcpServer>> tcp_servers_;
  std::vector<std::unique_ptr<discovery::DiscoveryResponder>> discovery_responders_;
  const std::optional<std::string> relay_host_;
  bool relay_missing_logged_ = false;
  // Started by the control thread on the first peer registration; stopped after it.
  std::unique_ptr<peers::PeerToPeerServer> peers_;
  std::jthread control_thread_;
};

}  // namespace bk
