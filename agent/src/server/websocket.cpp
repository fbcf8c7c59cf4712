#include "server/websocket.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json_parse.h"
#include "common/utf8.h"
#include "platform/log.h"
#include "process/object_file.h"
#include "server/server.h"

namespace bk::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kModule = "server::websocket";
constexpr std::size_t kSavebinHeaderLimit = 256;
constexpr std::size_t kUpgradeHeaderLimit = 16 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// True when the comma-separated Sec-WebSocket-Protocol offer names our subprotocol.
bool offers_subprotocol(std::string_view offer) {
  while (!offer.empty()) {
    const auto comma = offer.find(',');
    std::string_view item = offer.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    offer.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view to_std(beast::string_view text) { return {text.data(), text.size()}; }

// The offer may be spread over several header fields.
bool request_offers_subprotocol(const http::request<http::string_body>& request) {
  const auto [begin, end] = request.equal_range(http::field::sec_websocket_protocol);
  for (auto field = begin; field != end; ++field) {
    if (offers_subprotocol(to_std(field->value()))) return true;
  }
  return false;
}

class Session;

// The registry's handle on a client: writes are handed to the session's own strand.
class WebSocketResponder final : public Responder {
 public:
  WebSocketResponder(std::string uri, std::weak_ptr<Session> session)
      : Responder(std::move(uri)), session_(std::move(session)) {}
  ResponderKind kind() const override { return ResponderKind::WebSocket; }
  bool send_text(std::string_view line) override;
  bool send_binary(std::span<const std::uint8_t> bytes) override;

 private:
  std::weak_ptr<Session> session_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Connections> registry, EventSender events)
      : executor_(socket.get_executor()),
        stream_(std::move(socket)),
        registry_(std::move(registry)),
        events_(std::move(events)) {
    beast::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? "unknown" : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  void start() {
    net::dispatch(executor_, [self = shared_from_this()] { self->read_upgrade(); });
  }

  // Called from any thread; true when the text was queued for this client.
  bool queue_write(std::string text) {
    if (closed_.load()) return false;
    const std::size_t size = text.size();
    if (queued_bytes_.fetch_add(size) + size > kMessageLimit) {
      queued_bytes_.fetch_sub(size);
      log::warn(kModule, "Connection {} does not read its replies; closing it", id_.load());
      close();
      return false;
    }
    net::post(executor_, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->pending_.push_back(std::move(text));
      if (self->pending_.size() == 1) self->write_next();
    });
    return true;
  }

  // Closes the socket from any thread; the read side then reports the departure.
  void close() {
    net::post(executor_, [self = shared_from_this()] {
      beast::error_code ec;
      if (self->ws_) {
        beast::get_lowest_layer(*self->ws_).socket().close(ec);
      } else {
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  void read_upgrade() {
    parser_.emplace();
    parser_->header_limit(kUpgradeHeaderLimit);
    parser_->body_limit(kUpgradeHeaderLimit);
    stream_.expires_after(kHandshakeTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_upgrade_request(ec);
                     });
  }

  void on_upgrade_request(beast::error_code ec) {
    if (ec) return;  // not an HTTP request, or it never completed: skip this client
    auto request = parser_->release();
    log::info(kModule, ">>>>> WEBSOCKET REQUEST >>>>>");
    const bool upgrade = ws::is_upgrade(request);
    if (!upgrade || !request_offers_subprotocol(request)) {
      reject(request, upgrade ? "the brask-websocket subprotocol is required\n"
                              : "WebSocket upgrade expected\n");
      return;
    }
    uri_ = std::string(to_std(request[http::field::origin])) + std::string(to_std(request.target()));
    ws_.emplace(std::move(stream_));
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_->set_option(ws::stream_base::decorator([](ws::response_type& response) {
      response.set(http::field::sec_websocket_protocol, kSubprotocol);
      response.set(http::field::server, "bkagent");
    }));
    ws_->read_message_max(kMessageLimit);
    ws_->async_accept(request, [self = shared_from_this()](beast::error_code accept_ec) {
      self->on_accept(accept_ec);
    });
  }

  void reject(const http::request<http::string_body>& request, const char* reason) {
    auto response = std::make_shared<http::response<http::string_body>>(
        http::status::bad_request, request.version());
    response->set(http::field::content_type, "text/plain");
    response->set(http::field::connection, "close");
    response->body() = reason;
    response->prepare_payload();
    log::info(kModule, "WebSocket upgrade from {} rejected: {}", peer_, reason);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                        self->stream_.socket().close(ignored);
                      });
  }

  void on_accept(beast::error_code ec) {
    if (ec) {
      log::info(kModule, "WebSocket handshake with {} failed: {}", peer_, ec.message());
      return;
    }
    json connections;
    {
      std::lock_guard lock(registry_->mutex());
      id_ = registry_->add(std::make_shared<WebSocketResponder>(uri_, weak_from_this()));
      connections = registry_->connection_list();
    }
    log::info(kModule, "Connection from {}: {}", peer_, id_.load());
    Server::post_event(events_, Event::connection_started_message(id_, std::move(connections)));
    read_next();
  }

  void read_next() {
    ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec == ws::error::closed) {
      closed_ = true;
      json remaining;
      {
        std::lock_guard lock(registry_->mutex());
        registry_->close(id_);
        remaining = registry_->connection_list();
      }
      log::info(kModule, "Client {} disconnected", peer_);
      Server::post_event(events_, Event::connection_closed_message(id_, std::move(remaining)));
      return;
    }
    if (ec) {
      closed_ = true;
      {
        std::lock_guard lock(registry_->mutex());
        // The departing client is still in this list, as its peers knew it.
        Server::post_event(events_, Event::connection_closed_message(id_, registry_->connection_list()));
        registry_->close(id_);
      }
      if (ec == ws::error::message_too_big) {
        log::warn(kModule, "Connection {} sent a message over {} bytes", id_.load(), kMessageLimit);
      }
      log::info(kModule, "Error {} processing message - connection {} closed?", ec.message(),
                id_.load());
      return;
    }
    if (ws_->got_text()) {
      const std::string text = beast::buffers_to_string(buffer_.data());
      log::debug(kModule, "WebSocket RX {} bytes", text.size());
      handle_text(text);
    }
    buffer_.consume(buffer_.size());
    read_next();
  }

  void handle_text(const std::string& text) {
    if (text.starts_with("savebin:")) {
      save_binary(text);
      return;
    }
    auto value = parse_json(text);
    if (!value) {
      log::info(kModule, "Server#start: Error {} parsing JSON string ({})", value.error(),
                std::string_view(text).substr(0, 1024));
      return;
    }
    Server::post_event(events_, Event::client_message(std::move(*value), id_, ClientOrigin{}));
  }

  void save_binary(std::string_view text) {
    const auto frame = parse_savebin(text);
    if (!frame) return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame->data.data());
    json answer = {{"response", "savebin"}, {"name", frame->name}};
    if (auto saved = ObjectFile::save_binary(frame->name, {data, frame->data.size()}); !saved) {
      answer["error"] = saved.error();
    }
    Server::post_event(events_, Event::forward_message(id_, std::move(answer)));
  }

  void write_next() {
    ws_->text(true);
    ws_->async_write(net::buffer(pending_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->queued_bytes_.fetch_sub(self->pending_.front().size());
                       self->pending_.pop_front();
                       if (ec) {
                         // The read side notices the broken connection and unregisters it.
                         self->queued_bytes_.store(0);
                         self->pending_.clear();
                         return;
                       }
                       if (!self->pending_.empty()) self->write_next();
                     });
  }

  net::any_io_executor executor_;
  beast::tcp_stream stream_;  // until the upgrade; then owned by ws_
  std::optional<ws::stream<beast::tcp_stream>> ws_;
  std::optional<http::request_parser<http::string_body>> parser_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Connections> registry_;
  EventSender events_;
  std::string peer_;
  std::string uri_;
  std::atomic<std::uint32_t> id_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> queued_bytes_{0};
  std::deque<std::string> pending_;  // on the strand only
};

bool WebSocketResponder::send_text(std::string_view line) {
  const auto session = session_.lock();
  return session && session->queue_write(std::string(line));
}

bool WebSocketResponder::send_binary(std::span<const std::uint8_t> bytes) {
  // Only text frames are ever sent: bytes that are not UTF-8 cannot go to a browser.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return false;
  return send_text(text);
}

}  // namespace

std::optional<SaveBinaryFrame> parse_savebin(std::string_view text) {
  const std::string_view header = text.substr(0, kSavebinHeaderLimit);
  const auto first = header.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = header.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return SaveBinaryFrame{text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

struct WebSocketServer::State {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<Connections> registry;
  EventSender events;
  std::mutex sessions_mutex;
  std::vector<std::weak_ptr<Session>> sessions;
  std::thread thread;

  void accept_next() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket), registry, events);
        {
          std::lock_guard lock(sessions_mutex);
          std::erase_if(sessions, [](const auto& s) { return s.expired(); });
          sessions.push_back(session);
        }
        session->start();
      } else {
        log::info(kModule, "WebSocket accept failed: {}", ec.message());
      }
      if (acceptor.is_open()) accept_next();
    });
  }
};

std::expected<std::unique_ptr<WebSocketServer>, std::string> WebSocketServer::start(
    std::shared_ptr<Connections> registry, EventSender events, std::uint16_t port) {
  auto state = std::make_shared<State>();
  state->registry = std::move(registry);
  state->events = std::move(events);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    log::warn(kModule, "Error binding websocket {}", ec.message());
    return std::unexpected(ec.message());
  }
  state->accept_next();
  state->thread = std::thread([s = state.get()] {
    try {
      s->ioc.run();
    } catch (const std::exception& e) {
      log::error(kModule, "WebSocket server stopped: {}", e.what());
    }
  });
  return std::unique_ptr<WebSocketServer>(new WebSocketServer(std::move(state)));
}

WebSocketServer::~WebSocketServer() {
  net::post(state_->ioc, [s = state_.get()] {
    beast::error_code ec;
    s->acceptor.close(ec);
  });
  {
    std::lock_guard lock(state_->sessions_mutex);
    for (const auto& weak : state_->sessions) {
      if (auto session = weak.lock()) session->close();
    }
  }
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace bk::websocket
