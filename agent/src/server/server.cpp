#include "server/server.h"

#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "server::server";

// The internal server table, in the order requests are read.
constexpr std::pair<const char*, std::uint8_t> kServerNames[] = {
    {"http", kHttpBit}, {"ws", kWebSocketBit}, {"tcp", kTcpBit}};

}  // namespace

// An empty list and no value differ for the caller: control_loop posts the server status after any
// list, even an empty one, but not after nullopt. So {"req":"ctrl","control":{}} works as a plain
// status query, while "diag" is answered here through the event channel.
std::optional<std::vector<ServerAction>> internal_message(std::uint32_t connection_count,
                                                          const json& request,
                                                          const EventSender& event_sender) {
  if (!request.is_object()) return std::nullopt;
  const auto req = request.find("req");
  if (req == request.end() || !req->is_string()) return std::nullopt;
  const auto& kind = req->get_ref<const std::string&>();

  if (kind == "diag") {
    Event answer = Event::internal_message({{"num_connections", connection_count}},
                                           InternalKind::ServerDiagnostics);
    if (!event_sender || !event_sender->send(std::move(answer))) {
      log::info(kModule, "Error sending internal reply: no event loop");
    }
    return std::nullopt;
  }
  if (kind == "ctrl") {
    const auto control = request.find("control");
    if (control == request.end() || !control->is_object()) return std::nullopt;
    std::vector<ServerAction> actions;
    // Walking the table rather than the request fixes the order: {"tcp":"start","http":"stop"}
    // gives Stop for bit 1, then Start for bit 4. Names outside the table are ignored.
    for (const auto& [name, bit] : kServerNames) {
      const auto value = control->find(name);
      if (value == control->end() || !value->is_string()) continue;
      const auto& text = value->get_ref<const std::string&>();
      if (text == "start") {
        actions.push_back({ServerAction::Kind::Start, bit, nullptr});
      } else if (text == "stop") {
        actions.push_back({ServerAction::Kind::Stop, bit, nullptr});
      } else {
        log::warn(kModule, "Apply {} to {}", text, name);
      }
    }
    return actions;
  }
  if (kind == "p2p") {
    const auto data = request.find("data");
    if (data == request.end() || !data->is_object()) return std::nullopt;
    if (const auto b = data->find("broadcast"); b != data->end()) {
      return std::vector<ServerAction>{{ServerAction::Kind::P2pBroadcast, 0, *b}};
    }
    if (const auto r = data->find("register"); r != data->end()) {
      return std::vector<ServerAction>{{ServerAction::Kind::P2pRegister, 0, *r}};
    }
    log::warn(kModule, "Unrecogised payload {}", *data);
    return std::nullopt;
  }
  log::warn(kModule, "Unhandled internal message: {}", request);
  return std::nullopt;
}

Server::Server(ServerPorts ports, EventSender events, ObjectStore objects,
               std::optional<std::string> relay_host)
    : http_port_(ports.http),
      ws_port_(ports.websocket),
      tcp_port_(ports.tcp),
      discovery_port_(ports.discovery),
      event_sender_(std::move(events)),
      objects_(std::move(objects)),
      message_channel_(Channel<Message>::make()),
      registry_(std::make_shared<Connections>(event_sender_)),
      relay_host_(std::move(relay_host)) {}

Server::~Server() {
  // Deliveries stop first, so no thread writes to a listener that is going away.
  message_channel_->close();
  // Closing the channel ends control_loop. The join must come before the resets because that
  // thread uses peers_ and adds to the listener vectors; it is not joinable if start never ran.
  if (control_thread_.joinable()) control_thread_.join();
  peers_.reset();
  web_servers_.clear();
  websocket_servers_.clear();
  tcp_servers_.clear();
  discovery_responders_.clear();
}

int Server::start(const std::string& web_root, std::uint32_t flags,
                  std::vector<std::string> allowed_origins) {
  web_root_ = web_root;
  origins_ = local_origin_policy(http_port_, std::move(allowed_origins));
  control_thread_ = std::jthread([this] { control_loop(); });

  start_report_.clear();
  if ((flags & 0x200u) == 0) {
    log::info(kModule, ">>> Start web server");
    const bool started = start_web_server();
    start_report_.push_back({"HTTP", http_port_, started ? "" : start_error_});
    if (!started) return kHttpFailed;
    update_status(kHttpBit, true);
  }
  if ((flags & 0x400u) == 0 && event_sender_) {
    log::info(kModule, ">>> Start TCP server");
    if (start_tcp_server()) update_status(kTcpBit, true);
    start_report_.push_back({"TCP", tcp_port_, tcp_error_});
    start_report_.push_back({"discovery UDP", discovery_port_, discovery_error_});
  }
  if ((flags & 0x100u) == 0) {
    log::info(kModule, ">>> Start web socket");
    const bool started = start_web_sockets();
    start_report_.push_back({"WebSocket", ws_port_, started ? "" : start_error_});
    if (!started) return kWebSocketFailed;
    update_status(kWebSocketBit, true);
  }
  return 0;
}

std::uint8_t Server::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Server::update_status(std::uint8_t bits, bool on) {
  std::lock_guard lock(status_mutex_);
  // With status 5 (HTTP and TCP), switching TCP off gives 5 & ~4 = 1.
  status_ = on ? static_cast<std::uint8_t>(status_ | bits)
               : static_cast<std::uint8_t>(status_ & ~bits);
}

void Server::broadcast_server_status(const EventSender& event_sender, std::uint8_t status) {
  json servers = json::array();
  // Each entry is an object with one key, so status 5 becomes
  // [{"http":true},{"ws":false},{"tcp":true}].
  for (const auto& [name, bit] : kServerNames) servers.push_back({{name, (status & bit) != 0}});
  log::info(kModule, "status: {}, servers: {}", status, servers);
  post_event(event_sender,
             Event::forward_message(0, {{"response", "servers"}, {"status", servers}}));
}

void Server::post_event(const EventSender& event_sender, Event event) {
  if (!event_sender) {
    log::info(kModule, "Server#post_event: No channel!!!");
    return;
  }
  if (!event_sender->send(std::move(event))) {
    log::info(kModule, "Server#post_event: Send error channel closed");
  }
}

void Server::control_loop() {
  while (true) {
    auto message = message_channel_->recv();
    if (!message) {
      log::info(kModule, "Error receiving message channel closed");
      return;
    }
    std::optional<std::vector<ServerAction>> actions;
    switch (message->target) {
      case MessageTarget::ToClients: {
        std::lock_guard lock(registry_->mutex());
        registry_->process_message(message->id, *message);
        break;
      }
      case MessageTarget::ToServer: {
        // The registry lock ends with this case, before execute runs, so opening a listener does
        // not hold up other users of the registry.
        std::lock_guard lock(registry_->mutex());
        actions = internal_message(registry_->connection_count(), message->value, event_sender_);
        break;
      }
      case MessageTarget::ToRemotes:
        break;
    }
    if (!actions) continue;
    for (const auto& action : *actions) execute(action);
    // This lock is taken after the loop because execute can call update_status, which locks the
    // same non-recursive mutex and would deadlock.
    std::lock_guard lock(status_mutex_);
    broadcast_server_status(event_sender_, status_);
  }
}

void Server::execute(const ServerAction& action) {
  using Kind = ServerAction::Kind;
  switch (action.kind) {
    case Kind::Start:
      if (action.server == kHttpBit) {
        log::info(kModule, "START HTTP SERVER");
        if (start_web_server()) update_status(kHttpBit, true);
      } else if (action.server == kWebSocketBit) {
        log::info(kModule, "START WEBSOCKET SERVER");
        if (start_web_sockets()) update_status(kWebSocketBit, true);
      } else if (action.server == kTcpBit) {
        log::info(kModule, "START BASIC TCP SERVER");
        if (event_sender_ && start_tcp_server()) update_status(kTcpBit, true);
      }
      break;
    case Kind::Stop:
      // Listeners are never stopped on request; the status stays as it is.
      if (action.server == kHttpBit) log::info(kModule, "STOP HTTP SERVER");
      if (action.server == kWebSocketBit) log::info(kModule, "STOP WEBSOCKET SERVER");
      if (action.server == kTcpBit) log::info(kModule, "STOP BASIC TCP SERVER");
      break;
    case Kind::P2pRegister:
      (void)prepare_peer_to_peer();
      break;
    case Kind::P2pBroadcast: {
      if (!peers_) {
        if (relay_host_) log::info(kModule, "Peer broadcast dropped: not registered with the relay");
        else prepare_peer_to_peer();  // logs, once, that no relay is configured
        break;
      }
      log::info(kModule, "Send message to P2P control channel");
      if (!peers_->send({{{"response", "p2p"}, {"p2p", action.value}}})) {
        log::info(kModule, "Peer broadcast dropped: the relay thread has ended");
      }
      break;
    }
  }
}

peers::PeerToPeerServer* Server::prepare_peer_to_peer() {
  if (!relay_host_) {
    if (!relay_missing_logged_) {
      relay_missing_logged_ = true;
      log::info(kModule, "Peer groups are not configured: config.json has no relay_host");
    }
    return nullptr;
  }
  if (!peers_) {
    log::info(kModule, ">>> Start peer to peer socket");
    peers_ = peers::PeerToPeerServer::start(event_sender_, *relay_host_);
  }
  return peers_.get();
}

bool Server::start_web_server() {
  // Vorn firmware download progress reaches the pages as a Vorn event.
  auto progress = [events = event_sender_](std::vector<json> values) {
    std::vector<Event> batch;
    batch.reserve(values.size());
    for (auto& value : values) batch.push_back(Event::vorn_message(std::move(value)));
    if (!events) {
      log::info(kModule, "Server#post_event: No channel!!!");
    } else if (!events->send_all(batch)) {
      log::info(kModule, "Server#post_event: Send error channel closed");
    }
  };
  auto server = webserver::WebServer::start(web_root_, http_port_, origins_, std::move(progress));
  if (!server) {
    start_error_ = fmt::format("cannot start the HTTP server on port {}: {}", http_port_,
                               server.error());
    log::warn(kModule, "{}", start_error_);
    return false;
  }
  web_servers_.push_back(std::move(*server));
  return true;
}

bool Server::start_web_sockets() {
  auto server = websocket::WebSocketServer::start(registry_, event_sender_, ws_port_, origins_,
                                                   objects_);
  if (!server) {
    start_error_ = fmt::format("cannot start the WebSocket server on port {}: {}", ws_port_,
                               server.error());
    return false;
  }
  websocket_servers_.push_back(std::move(*server));
  return true;
}

bool Server::start_tcp_server() {
  // A busy port costs only this listener: the agent runs on without it.
  auto tcp = tcpserver::TcpServer::start(event_sender_, registry_, tcp_port_);
  tcp_error_.clear();
  discovery_error_.clear();
  if (tcp) {
    tcp_servers_.push_back(std::move(*tcp));
  } else {
    tcp_error_ = tcp.error();
    log::warn(kModule, "TCP command server on port {} not started: {}", tcp_port_, tcp.error());
  }
  auto responder = discovery::DiscoveryResponder::start(event_sender_, discovery_port_);
  if (responder) {
    discovery_responders_.push_back(std::move(*responder));
  } else {
    discovery_error_ = responder.error();
    log::warn(kModule, "Discovery on port {} not started: {}", discovery_port_, responder.error());
  }
  return tcp.has_value();
}

}  // namespace bk
