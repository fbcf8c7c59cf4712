#include "server/websocket.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json_parse.h"
#include "common/savebin_frame.h"
#include "common/utf8.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "server/binary_saver.h"
#include "server/gathering_stream.h"
#include "server/listening_acceptor.h"
#include "server/request_origin.h"
#include "server/server.h"

namespace bk::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kModule = "server::websocket";
constexpr std::size_t kUpgradeHeaderLimit = 16 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// A client heard from within this long is left alone; after that it is pinged, and a client
// that stays silent for this long again is dropped.
constexpr auto kIdlePing = std::chrono::seconds(150);
// How long a stopping agent waits for its clients to answer the going-away Close frame.
constexpr auto kGoingAwayTimeout = std::chrono::milliseconds(500);
// A client's read buffer is given back after a message that grew it past this.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr std::size_t kKeptOutboxItems = 4096;
constexpr int kAcceptsPerRound = 64;

using Clock = std::chrono::steady_clock;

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

// The sessions' events, handed to the event loop once per round of ready I/O handlers
// instead of one by one: a burst of commands from many clients wakes the loop once, not
// once each. On the I/O thread only; events keep the order they were added in.
class EventBatch {
 public:
  EventBatch(net::io_context& ioc, EventSender events) : ioc_(ioc), events_(std::move(events)) {}

  void add(Event event) {
    pending_.push_back(std::move(event));
    // Runs after the handlers that are ready now, which may add more.
    if (pending_.size() == 1) net::post(ioc_, [this] { flush(); });
  }

  // Hands over what is pending now, ahead of work that must follow it (a save).
  void flush() {
    if (pending_.empty()) return;
    if (!events_ || !events_->send_all(pending_)) {
      log::info(kModule, "{} events dropped: the event channel is closed", pending_.size());
    }
    pending_.clear();
  }

 private:
  net::io_context& ioc_;
  const EventSender events_;
  std::vector<Event> pending_;
};

// What every session of one server shares.
class SessionList;

struct Shared {
  std::shared_ptr<Connections> registry;
  EventSender events;  // for threads other than the I/O thread
  OriginPolicy origins;
  std::shared_ptr<BinarySaver> saver;
  EventBatch* batch;  // the I/O thread's way to the event loop; lives as long as the I/O context
  std::shared_ptr<SessionList> sessions;
};

class Session;

// The sessions alive, for the going-away at stop: each enters when accepted and leaves in
// its destructor, so nothing of a departed session stays behind (a list of weak
// references pruned on the next accept kept a storm's worth of them, scattered through
// the heap).
class SessionList {
 public:
  void add(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    live_.emplace(session.get(), session);
  }
  void remove(const Session* session) {
    std::lock_guard lock(mutex_);
    live_.erase(session);
  }
  std::vector<std::shared_ptr<Session>> all() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session>> sessions;
    for (const auto& [key, weak] : live_) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
    return sessions;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> live_;
};

// How many sessions exist; the stopping server waits on it for the last to go.
class SessionCount {
 public:
  // Counts one session for as long as it lives.
  class Member {
   public:
    explicit Member(std::shared_ptr<SessionCount> count) : count_(std::move(count)) {
      std::lock_guard lock(count_->mutex_);
      ++count_->live_;
    }
    ~Member() {
      {
        std::lock_guard lock(count_->mutex_);
        --count_->live_;
      }
      count_->none_left_.notify_all();
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    std::shared_ptr<SessionCount> count_;
  };

  // True once no session is left, false when the deadline came first.
  bool wait_for_none(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return none_left_.wait_until(lock, deadline, [this] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  std::size_t live_ = 0;
};

// How texts queued by other threads (the server-control thread, mostly) reach the I/O
// thread. Asio's post wakes the thread blocked in epoll while it still holds its scheduler
// lock, so the woken thread at once sleeps again on that lock: two more context switches
// for every reply. A sender here lets go of the box's lock before it writes the eventfd.
// Texts leave the box in the order they went in.
class Outbox {
 public:
  explicit Outbox(net::io_context& ioc) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    // The waiter gets a descriptor of its own: it closes it when it goes, while senders may
    // still write to fd_ until the box itself goes.
    const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::system_category(), "eventfd");
    }
    waiter_.emplace(ioc, watched);
  }
  ~Outbox() { ::close(fd_); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread.
  void push(std::shared_ptr<Session> session, std::shared_ptr<const std::string> text) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (shut_) return;
      items_.push_back({std::move(session), std::move(text)});
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (!wake) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  }

  // On the I/O thread, from before run() until shutdown().
  void wait();
  // On the I/O thread or after it stopped: no more deliveries; the I/O context may go.
  // Undelivered texts are dropped (they hold their sessions, which hold the box).
  void shutdown() {
    waiter_.reset();
    std::lock_guard lock(mutex_);
    shut_ = true;
    items_.clear();
    batch_.clear();
  }

 private:
  struct Item {
    std::shared_ptr<Session> session;
    std::shared_ptr<const std::string> text;
  };
  void deliver();

  const int fd_;
  std::optional<net::posix::stream_descriptor> waiter_;
  std::mutex mutex_;
  std::vector<Item> items_;    // guarded by mutex_
  bool wake_pending_ = false;  // guarded by mutex_; the eventfd was written and not yet read
  bool shut_ = false;          // guarded by mutex_
  std::vector<Item> batch_;    // on the I/O thread only
};

// The registry's handle on a client: writes are handed to the session's own strand.
class WebSocketResponder final : public Responder {
 public:
  WebSocketResponder(std::string uri, std::weak_ptr<Session> session)
      : Responder(std::move(uri)), session_(std::move(session)) {}
  ResponderKind kind() const override { return ResponderKind::WebSocket; }
  bool send_text(std::string_view line) override;
  bool send_line(const std::shared_ptr<const std::string>& line) override;
  bool send_binary(std::span<const std::uint8_t> bytes) override;
  void hang_up() override;

 private:
  std::weak_ptr<Session> session_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Shared> shared, std::shared_ptr<Outbox> outbox,
          std::shared_ptr<SessionCount> count)
      : counted_(std::move(count)),
        outbox_(std::move(outbox)),
        executor_(socket.get_executor()),
        idle_timer_(executor_),
        stream_(std::move(socket)),
        shared_(std::move(shared)),
        registry_(shared_->registry),
        events_(shared_->events) {
    beast::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? "unknown" : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    lan_ = ec || !endpoint.address().is_loopback();
  }

  ~Session() { shared_->sessions->remove(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    net::dispatch(executor_, [self = shared_from_this()] { self->read_upgrade(); });
  }

  // Called from any thread; true when the text was queued for this client. The text is
  // shared: a broadcast is queued for every client without a copy each.
  bool queue_write(std::shared_ptr<const std::string> text) {
    if (closed_.load()) return false;
    const std::size_t size = text->size();
    if (queued_bytes_.fetch_add(size) + size > kMessageLimit) {
      queued_bytes_.fetch_sub(size);
      log::warn(kModule, "Connection {} does not read its replies; closing it", id_.load());
      close();
      return false;
    }
    outbox_->push(shared_from_this(), std::move(text));
    return true;
  }

  // Any thread, once the registry has let the client go: after the texts queued so far,
  // a Close frame (normal closure); what the client still sends is not run. The hang-up
  // goes through the outbox like a text, so it cannot overtake the last replies.
  void hang_up() {
    hang_up_requested_ = true;
    if (closed_.exchange(true)) return;
    outbox_->push(shared_from_this(), nullptr);
  }

  // On the I/O thread: texts from the outbox go out after those before it, all that are
  // queued by then in one gather write (a null text is the hang-up).
  void deliver(std::vector<std::shared_ptr<const std::string>> texts) {
    net::dispatch(executor_, [self = shared_from_this(), texts = std::move(texts)]() mutable {
      auto& writer = self->ws_->next_layer();
      bool hang_up = false;
      for (auto& text : texts) {
        if (!text) {
          hang_up = true;
          continue;
        }
        // After a Close frame nothing more may follow it.
        if (hang_up || !self->ws_->is_open()) {
          self->queued_bytes_.fetch_sub(text->size());
          continue;
        }
        writer.write_text(std::move(text));
      }
      writer.flush();
      // Beast's Close frame joins the same queue, behind the texts just written.
      if (hang_up) self->close_after_hang_up();
    });
  }

  // Closes the socket from any thread; the read side then reports the departure.
  void close() {
    net::post(executor_, [self = shared_from_this()] { self->close_socket(); });
  }

  // Any thread, when the agent stops: a client past its handshake is told the server is
  // going away (1001) before its socket closes; one that does not answer is not waited for.
  void going_away() {
    net::post(executor_, [self = shared_from_this()] {
      if (!self->ws_ || self->departed_ || !self->ws_->is_open()) return self->close_socket();
      auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
      timeouts.idle_timeout = ws::stream_base::none();
      timeouts.keep_alive_pings = false;
      timeouts.handshake_timeout = kGoingAwayTimeout;
      self->ws_->set_option(timeouts);
      self->ws_->async_close(ws::close_code::going_away,
                             [self](beast::error_code) { self->close_socket(); });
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
    if (const auto origin = refused_origin(request, shared_->origins)) {
      reject(request, http::status::forbidden,
             "origin " + *origin + " is not one of the agent's pages");
      return;
    }
    const bool upgrade = ws::is_upgrade(request);
    if (!upgrade || !request_offers_subprotocol(request)) {
      reject(request, http::status::bad_request,
             upgrade ? "the brask-websocket subprotocol is required" : "WebSocket upgrade expected");
      return;
    }
    uri_ = std::string(to_std(request[http::field::origin])) + std::string(to_std(request.target()));
    ws_.emplace(std::move(stream_));
    ws_->next_layer().set_owner(weak_from_this());
    ws_->next_layer().on_texts_gone([this](std::size_t bytes) { queued_bytes_.fetch_sub(bytes); });
    beast::get_lowest_layer(*ws_).expires_never();
    // Beast's own idle timeout re-arms its timer at every read: a timer update and a
    // cancelled wait per message. The idle timer below keeps its rule (ping a client idle
    // for 150 s, drop one silent for 150 s more) with a few wake-ups per client and hour.
    auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = ws::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->control_callback([this](ws::frame_type kind, beast::string_view) {
      heard_from_client();
      // The client is gone as soon as it says so, even if it keeps its socket open
      // through the closing handshake.
      if (kind == ws::frame_type::close) on_close_frame();
    });
    ws_->set_option(ws::stream_base::decorator([](ws::response_type& response) {
      response.set(http::field::sec_websocket_protocol, kSubprotocol);
      response.set(http::field::server, "bkagent");
    }));
    ws_->read_message_max(kMessageLimit);
    ws_->async_accept(request, [self = shared_from_this()](beast::error_code accept_ec) {
      self->on_accept(accept_ec);
    });
  }

  void reject(const http::request<http::string_body>& request, http::status status,
              const std::string& reason) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, "text/plain");
    response->set(http::field::connection, "close");
    response->body() = reason + "\n";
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
    id_ = registry_->add(std::make_shared<WebSocketResponder>(uri_, weak_from_this()));
    log::info(kModule, "Connection from {}: {}", peer_, id_.load());
    shared_->batch->add(Event::connection_started_message(id_));
    heard_from_client();
    arm_idle_timer(kIdlePing);
    read_next();
  }

  void heard_from_client() {
    last_heard_ = Clock::now();
    ping_unanswered_ = false;
  }

  void arm_idle_timer(Clock::duration after) {
    idle_timer_.expires_after(after);
    // The timer does not keep the session alive; the read that is always pending does.
    idle_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_idle_timer();
    });
  }

  void on_idle_timer() {
    if (closed_.load()) return;
    const auto silent = Clock::now() - last_heard_;
    if (silent < kIdlePing) return arm_idle_timer(kIdlePing - silent);
    if (ping_unanswered_) {
      log::info(kModule, "Connection {} silent for {} s; closing it", id_.load(),
                std::chrono::duration_cast<std::chrono::seconds>(silent).count());
      timed_out_ = true;
      return close_socket();
    }
    ping_unanswered_ = true;
    // Beast allows one ping at a time; a client that does not even take the last one off
    // the wire gets none more.
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      ws_->async_ping({}, [self = shared_from_this()](beast::error_code) {
        self->ping_in_flight_ = false;
      });
    }
    // Measured from the ping: an answer (or any frame) resets the count.
    last_heard_ = Clock::now();
    arm_idle_timer(kIdlePing);
  }

  void close_socket() {
    beast::error_code ec;
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ec);
    } else {
      stream_.socket().close(ec);
    }
  }

  void read_next() {
    ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  // Unregisters the client and tells the event loop, which lists the clients that remain
  // when it sends the client list.
  void depart() {
    if (hang_up_requested_.load()) {  // announced when the registry let it go
      departed_ = true;
      return;
    }
    departed_ = true;
    closed_ = true;
    std::uint32_t newest = 0;
    {
      std::lock_guard lock(registry_->mutex());
      registry_->close(id_);
      newest = registry_->newest_id();
    }
    shared_->batch->add(Event::connection_closed_message(id_, newest));
  }

  void on_close_frame() {
    if (departed_) return;
    depart();
    log::info(kModule, "Client {} disconnected", peer_);
  }

  void on_read(beast::error_code ec) {
    if (ec) idle_timer_.cancel();
    if (ec && departed_) return;  // after a Close frame: the closing handshake has ended
    if (ec && timed_out_) ec = beast::error::timeout;
    if (ec) {
      depart();
      if (ec == ws::error::message_too_big) {
        log::warn(kModule, "Connection {} sent a message over {} bytes", id_.load(), kMessageLimit);
      }
      log::info(kModule, "Error {} processing message - connection {} closed?", ec.message(),
                id_.load());
      return;
    }
    heard_from_client();
    // After its goodbye nothing the client sends is run; reading goes on until its Close.
    if (hang_up_requested_.load()) return read_after_message();
    if (ws_->got_text()) {
      // A flat buffer holds the message in one piece: it is read where it lies.
      const std::string_view text(static_cast<const char*>(buffer_.data().data()),
                                  buffer_.size());
      log::debug(kModule, "WebSocket RX {} bytes", text.size());
      if (!text.starts_with("savebin:")) {
        handle_text(text);
      } else if (save_binary(text)) {
        return;  // reading goes on once the save is done
      }
    }
    read_after_message();
  }

  void read_after_message() {
    buffer_.consume(buffer_.size());
    // A frame of many megabytes grew the buffer; an idle client should not keep that.
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    read_next();
  }

  void handle_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value) {
      log::info(kModule, "Server#start: Error {} parsing JSON string ({})", value.error(),
                std::string_view(text).substr(0, 1024));
      return;
    }
    // Only a client on another machine carries its address: the event loop names it when
    // it refuses a command.
    shared_->batch->add(Event::client_message(std::move(*value), id_,
                                              lan_ ? ClientOrigin{peer_, true} : ClientOrigin{}));
  }

  // Hands the save to the saver and reads nothing more from this client until the bytes
  // are on disk, so its later commands still find the object. False for a malformed frame.
  bool save_binary(std::string_view text) {
    const auto frame = parse_upload_frame(text, kWebSocketUploadHeaderLimit);
    if (!frame) return false;
    // Commands this client sent before the frame reach the loop before the save starts.
    shared_->batch->flush();
    // The frame stays in buffer_, untouched while no read runs.
    shared_->saver->save(frame->name, frame->payload,
                         [self = shared_from_this(), name = std::string(frame->name)](
                             std::expected<void, std::string> saved) {
                           json answer = {{"response", "savebin"}, {"name", name}};
                           if (!saved) answer["error"] = saved.error();
                           Server::post_event(self->events_,
                                              Event::forward_message(self->id_, std::move(answer)));
                           net::post(self->executor_, [self] { self->read_after_message(); });
                         });
    return true;
  }

  // The last text before the hang-up is queued: the closing handshake ends the session.
  void close_after_hang_up() {
    departed_ = true;
    if (!ws_ || !ws_->is_open()) return close_socket();
    ws_->async_close(ws::close_code::normal, [self = shared_from_this()](beast::error_code) {
      self->close_socket();
    });
  }

  SessionCount::Member counted_;  // first: the count drops only when all else has gone
  std::shared_ptr<Outbox> outbox_;
  net::any_io_executor executor_;
  net::steady_timer idle_timer_;
  Clock::time_point last_heard_;      // on the strand only
  bool ping_unanswered_ = false;      // on the strand only
  bool ping_in_flight_ = false;       // on the strand only
  bool timed_out_ = false;            // on the strand only
  bool departed_ = false;             // on the strand only; unregistered and announced
  beast::tcp_stream stream_;  // until the upgrade; then owned by ws_
  std::optional<ws::stream<GatheringStream>> ws_;
  std::optional<http::request_parser<http::string_body>> parser_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<Connections> registry_;
  EventSender events_;
  std::string peer_;
  bool lan_ = true;  // the client is not on this machine
  std::string uri_;
  std::atomic<std::uint32_t> id_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> hang_up_requested_{false};
  std::atomic<std::size_t> queued_bytes_{0};  // of texts queued and not yet written
};

void Outbox::wait() {
  // Armed before the eventfd is read and the box emptied: a text pushed after that finds
  // wake_pending_ false and writes the eventfd, which completes this wait; one pushed
  // before it is in the box already. At worst a wake-up finds the box empty.
  waiter_->async_wait(net::posix::descriptor_base::wait_read, [this](beast::error_code ec) {
    if (ec) return;
    wait();
    deliver();
  });
}

void Outbox::deliver() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = ::read(fd_, &count, sizeof count);
  {
    std::lock_guard lock(mutex_);
    batch_.swap(items_);
    wake_pending_ = false;
  }
  // One hand-over per session, its texts in their order: the session writes them together.
  std::unordered_map<Session*, std::size_t> slot;
  std::vector<std::pair<std::shared_ptr<Session>, std::vector<std::shared_ptr<const std::string>>>>
      per_session;
  for (auto& item : batch_) {
    const auto [at, added] = slot.try_emplace(item.session.get(), per_session.size());
    if (added) per_session.emplace_back(std::move(item.session), std::vector<std::shared_ptr<const std::string>>{});
    per_session[at->second].second.push_back(std::move(item.text));
  }
  batch_.clear();
  // A storm's broadcasts can queue hundreds of thousands of texts at once; the two
  // vectors that carry them in turn should not keep that size afterwards.
  if (batch_.capacity() > kKeptOutboxItems) batch_.shrink_to_fit();
  for (auto& [session, texts] : per_session) session->deliver(std::move(texts));
}

bool WebSocketResponder::send_text(std::string_view line) {
  return send_line(std::make_shared<const std::string>(line));
}

bool WebSocketResponder::send_line(const std::shared_ptr<const std::string>& line) {
  const auto session = session_.lock();
  return session && session->queue_write(line);
}

void WebSocketResponder::hang_up() {
  if (const auto session = session_.lock()) session->hang_up();
}

bool WebSocketResponder::send_binary(std::span<const std::uint8_t> bytes) {
  // Only text frames are ever sent: bytes that are not UTF-8 cannot go to a browser.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return false;
  return send_text(text);
}

}  // namespace

struct WebSocketServer::State {
  explicit State(EventSender events) : batch(ioc, std::move(events)) {}

  net::io_context ioc{1};
  EventBatch batch;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(ioc);
  std::shared_ptr<const Shared> shared;
  std::shared_ptr<SessionList> sessions = std::make_shared<SessionList>();
  std::shared_ptr<SessionCount> count = std::make_shared<SessionCount>();
  std::thread thread;

  void accept_next() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        start_session(std::move(socket));
        take_waiting_connections();
      } else {
        log::info(kModule, "WebSocket accept failed: {}", ec.message());
      }
      if (acceptor.is_open()) accept_next();
    });
  }

  // While the thread is busy writing, one accept per round of handlers would let a crowd
  // of clients wait in the backlog for many rounds: take those already waiting at once.
  void take_waiting_connections() {
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    for (int taken = 0; !ec && taken < kAcceptsPerRound; ++taken) {
      tcp::socket socket(net::make_strand(ioc));
      acceptor.accept(socket, ec);
      if (!ec) start_session(std::move(socket));
    }
  }

  void start_session(tcp::socket socket) {
    bk::net::close_on_exec(socket.native_handle());
    // Replies are single small frames; Nagle would hold one back behind the last one's ACK.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Not make_shared: a weak reference still held somewhere (the registry's responder
    // in a broadcast under way) would keep the whole departed session's memory.
    auto session = std::shared_ptr<Session>(new Session(std::move(socket), shared, outbox, count));
    sessions->add(session);
    session->start();
  }
};

std::expected<std::unique_ptr<WebSocketServer>, std::string> WebSocketServer::start(
    std::shared_ptr<Connections> registry, EventSender events, std::uint16_t port,
    OriginPolicy origins, ObjectStore objects) {
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(events);
    state->shared = std::make_shared<const Shared>(Shared{std::move(registry), std::move(events),
                                                          std::move(origins),
                                                          std::make_shared<BinarySaver>(std::move(objects)),
                                                          &state->batch, state->sessions});
  } catch (const std::exception& e) {
    log::warn(kModule, "Error starting websocket {}", e.what());
    return std::unexpected(std::string(e.what()));
  }
  if (const beast::error_code ec = listen_on_any(state->acceptor, port)) {
    log::warn(kModule, "Error binding websocket {}", ec.message());
    return std::unexpected(ec.message());
  }
  state->accept_next();
  state->outbox->wait();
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
  for (const auto& session : state_->sessions->all()) session->going_away();
  // Each session goes once its Close frame is out (or its client is gone); the deadline
  // bounds the wait for clients that read nothing.
  (void)state_->count->wait_for_none(std::chrono::steady_clock::now() + 2 * kGoingAwayTimeout);
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
  // Saves already handed over are finished; their sessions go with the I/O context.
  state_->shared->saver->stop();
  state_->outbox->shutdown();
}

}  // namespace bk::websocket
