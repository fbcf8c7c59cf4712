#include "server/tcpserver.h"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "common/json_parse.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "server/listening_acceptor.h"

namespace bk::tcpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kModule = "server::tcpserver";
constexpr std::size_t kBigInput = 1048576;
constexpr std::size_t kReadBufferSize = 16384;
// Lines are logged in full only up to this size; a broken multi-megabyte line would
// swamp the log.
constexpr std::size_t kLoggedLineLimit = 1024;
// Out of descriptors and the like: accepting again at once would only spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A client that has ended its sending side is kept this long after its last reply went
// out: answers that come later than the commands' handlers (web requests, searches in
// the background) still reach it.
constexpr auto kHalfClosedLinger = std::chrono::seconds(1);
// How long such a client waits for the event loop to handle its last commands.
constexpr auto kFinishTimeout = std::chrono::minutes(5);

void post_event(const EventSender& events, Event event, std::string_view failure) {
  if (!events || !events->send(std::move(event))) log::warn(kModule, "{}: event channel closed", failure);
}

// One TCP client. Everything but write() and finish() runs on the I/O thread: reads go
// through dispatch_commands, replies queue here and are sent one after another (each with
// one extra line feed). A client that ends its sending side (a piped command) still gets
// its replies: the event loop hears of the end after its commands, and the client closes
// once the replies the loop queued by then have gone out.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(tcp::socket socket, std::string peer, bool lan, std::shared_ptr<Connections> registry,
         EventSender events)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        origin_{peer_, lan},
        registry_(std::move(registry)),
        events_(std::move(events)),
        linger_(socket_.get_executor()) {}

  const std::string& peer() const { return peer_; }

  // On the I/O thread, once registered under id.
  void start(std::uint32_t id) {
    id_ = id;
    read_next();
  }

  // Any thread: queues a message; false once the client is ending, or when it has let too
  // much pile up (then it is disconnected).
  bool write(std::string_view message) {
    log::debug(kModule, "Write {} bytes to TCP TX queue", message.size());
    {
      std::lock_guard lock(queue_mutex_);
      if (stopped_) return false;
      // An empty queue takes any message, so a single large reply still goes out.
      const bool overrun = queued_bytes_ != 0 && queued_bytes_ + message.size() >= kMaxQueuedOutput;
      if (!overrun) {
        std::string entry;
        entry.reserve(message.size() + 1);
        entry.append(message);
        entry.push_back('\n');
        queued_bytes_ += entry.size();
        queue_.push_back(std::move(entry));
        if (writing_) return true;
        writing_ = true;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->write_next(); });
        return true;
      }
      log::warn(kModule,
                "TCP client {} does not read its replies ({} bytes queued): disconnecting",
                id_.load(), queued_bytes_);
      stop_writing_locked();
    }
    disconnect();
    return false;
  }

  // Any thread: ends the stream; the pending read then ends the client.
  void disconnect() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      if (self->input_ended_) self->end();
    });
  }

  // On the I/O thread: cancels what is pending, which ends the client.
  void close() {
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    linger_.cancel();
    if (input_ended_) end();
  }

  // Any thread, once the registry has let the client go: what is queued goes out, then
  // the connection closes; what the client still sends is dropped unread.
  void hang_up() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->hung_up_ = true;
      self->close_if_hung_up_and_idle();
    });
  }

  // Any thread, after the input ended: every reply to its commands is queued.
  void finish() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->finishing_ = true;
      self->linger_if_idle();
    });
  }

 private:
  bool dropped() {
    std::lock_guard lock(queue_mutex_);
    return stopped_;
  }

  void stop_writing_locked() {
    stopped_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }

  void read_next() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](error_code ec, std::size_t received) {
                              self->on_read(ec, received);
                            });
  }

  // A client let go of gets its end of stream after its last reply, and is closed when
  // it closes too, or after a short wait. Closing with its later bytes unread would reset
  // the connection and could cost it those replies.
  void close_if_hung_up_and_idle() {
    if (!hung_up_ || ended_ || send_shut_) return;
    {
      std::lock_guard lock(queue_mutex_);
      if (writing_) return;  // write_next comes back here when the queue is empty
      stop_writing_locked();
    }
    send_shut_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (peer_closed_) return end();
    linger_.expires_after(kHalfClosedLinger);
    linger_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->end();
    });
  }

  void on_read(error_code ec, std::size_t received) {
    if (hung_up_) {
      if (!ec) return read_next();  // what it sends after its goodbye is dropped unread
      peer_closed_ = true;
      // After its end of stream its last replies still go out first.
      if (send_shut_ || ec != asio::error::eof) end();
      return;
    }
    // The peer ended its input, unless this side shut the connection down itself.
    if (ec == asio::error::eof && !closed_ && !ended_ && !dropped()) return input_ended();
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        log::info(kModule, "TCP error {}", ec.message());
      }
      return end();
    }
    log::debug(kModule, "TCP RX {} bytes", received);
    const std::string_view chunk(buffer_.data(), received);
    pending_.append(chunk);
    // What was pending before had no line feed: only a chunk with one completes a line,
    // so a long line is not rescanned on every read.
    if (chunk.find('\n') != std::string_view::npos) {
      pending_.erase(0, dispatch_commands(pending_, id_, origin_, events_));
    }
    if (pending_.size() > kMaxPendingInput) {
      log::warn(kModule, "TCP client {} sent {} bytes without a line feed: disconnecting", id_.load(),
                pending_.size());
      return end();
    }
    read_next();
  }

  // The peer will send nothing more; a last line without a line feed is a command too.
  void input_ended() {
    log::debug(kModule, "TCP client {} ended its input", id_.load());
    input_ended_ = true;
    if (!pending_.empty()) {
      pending_.push_back('\n');
      dispatch_commands(pending_, id_, origin_, events_);
      pending_.clear();
    }
    post_event(events_,
               Event::internal_message(json{{"id", id_.load()}}, InternalKind::ClientInputEnded),
               fmt::format("Error ending the input of connection {}", id_.load()));
    // Nothing else may be pending now: this wait keeps the client until the loop has
    // answered, and bounds the wait should it never do so.
    linger_.expires_after(kFinishTimeout);
    linger_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->end();
    });
  }

  // On the I/O thread: a finishing client with nothing left to send closes after a
  // short wait; any later reply starts the wait again once it is sent.
  void linger_if_idle() {
    if (!finishing_ || ended_) return;
    {
      std::lock_guard lock(queue_mutex_);
      if (writing_) return;  // write_next comes back here when the queue is empty
    }
    linger_.expires_after(kHalfClosedLinger);
    linger_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->writing_) return;
      }
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->end();
    });
  }

  void write_next() {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopped_ || queue_.empty()) {
        writing_ = false;
      } else {
        sending_ = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= sending_.size();
      }
    }
    if (sending_.empty()) {
      close_if_hung_up_and_idle();
      return linger_if_idle();
    }
    log::debug(kModule, "Send {} bytes from TCP TX queue", sending_.size() - 1);
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->sending_.clear();
                        if (!ec) return self->write_next();
                        if (ec != asio::error::operation_aborted) {
                          log::info(kModule, "TCP write error on connection {}: {}", self->id_.load(),
                                    ec.message());
                        }
                        {
                          std::lock_guard lock(self->queue_mutex_);
                          self->stop_writing_locked();
                          self->writing_ = false;
                        }
                        // A client that cannot be written to is of no use: end its reading too.
                        error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                        if (self->input_ended_) self->end();
                      });
  }

  // The stream ended: the client leaves, and the event loop hears of it twice.
  void end() {
    if (ended_) return;
    ended_ = true;
    const std::uint32_t id = id_;
    log::info(kModule, "TCP Connection closed? {}", id);
    {
      std::lock_guard lock(queue_mutex_);
      stop_writing_locked();
    }
    close();
    // A client the registry let go of was announced gone then.
    if (hung_up_) return;
    const std::string failure = fmt::format("Error sending closed message for connection {}", id);
    post_event(events_, Event::connection_closed_message(id, nullptr), failure);
    json remaining;
    {
      std::lock_guard lock(registry_->mutex());
      registry_->close(id);
      remaining = registry_->connection_list();
    }
    post_event(events_, Event::connection_closed_message(id, std::move(remaining)), failure);
  }

  tcp::socket socket_;
  const std::string peer_;
  const ClientOrigin origin_;
  const std::shared_ptr<Connections> registry_;
  const EventSender events_;
  std::atomic<std::uint32_t> id_{0};  // set once registered; read by write() on any thread
  std::string pending_;                        // I/O thread only
  std::array<char, kReadBufferSize> buffer_;   // I/O thread only
  std::string sending_;                        // I/O thread only; the message being written
  asio::steady_timer linger_;                  // I/O thread only
  bool input_ended_ = false;                   // I/O thread only; the peer sends no more
  bool finishing_ = false;                     // I/O thread only; the loop has handled its input
  bool ended_ = false;                         // I/O thread only
  bool closed_ = false;                        // I/O thread only; this side closed the socket
  bool hung_up_ = false;                       // I/O thread only; the registry let it go
  bool send_shut_ = false;                     // I/O thread only; its end of stream is sent
  bool peer_closed_ = false;                   // I/O thread only; after hang_up, its stream ended
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;              // guarded by queue_mutex_
  std::size_t queued_bytes_ = 0;               // guarded by queue_mutex_
  bool writing_ = false;                       // guarded by queue_mutex_; a write_next is due or running
  bool stopped_ = false;                       // guarded by queue_mutex_
};

// The registry's handle on a client. It holds the client weakly, so that a copy the
// registry still holds never outlives the I/O context.
class TcpResponder final : public Responder {
 public:
  TcpResponder(std::string uri, std::weak_ptr<Client> client)
      : Responder(std::move(uri)), client_(std::move(client)) {}

  ResponderKind kind() const override { return ResponderKind::Basic; }
  bool send_text(std::string_view line) override {
    const auto client = client_.lock();
    return client && client->write(line);
  }
  // A TCP client reads JSON lines only.
  bool send_binary(std::span<const std::uint8_t>) override { return false; }
  void finish() override {
    if (const auto client = client_.lock()) client->finish();
  }
  void hang_up() override {
    if (const auto client = client_.lock()) client->hang_up();
  }

 private:
  std::weak_ptr<Client> client_;
};

}  // namespace

std::size_t dispatch_commands(std::string_view pending, std::uint32_t connection_id,
                              const ClientOrigin& origin, const EventSender& events) {
  if (pending.size() >= kBigInput) {
    log::debug(kModule, "Input is getting big: {} bytes", pending.size());
  }
  std::size_t consumed = 0;
  while (true) {
    const std::size_t end = pending.find('\n', consumed);
    if (end == std::string_view::npos) break;
    const std::string_view line = pending.substr(consumed, end + 1 - consumed);
    consumed = end + 1;
    // Empty lines are skipped so that the commands after them still run.
    if (line == "\n" || line == "\r\n") {
      log::debug(kModule, "Is this right?");
      continue;
    }
    auto value = parse_json(line);
    if (!value) {
      log::debug(kModule, "JSON error: {} {}", value.error(), line.substr(0, kLoggedLineLimit));
      continue;
    }
    if (!events || !events->send(Event::client_message(std::move(*value), connection_id, origin))) {
      log::warn(kModule, "Event handler error {}", "event channel closed");
    }
  }
  return consumed;
}

class TcpServer::Impl {
 public:
  Impl(EventSender events, std::shared_ptr<Connections> registry)
      : events_(std::move(events)), registry_(std::move(registry)) {}

  // Binds and listens; the error text when that fails.
  std::optional<std::string> listen(std::uint16_t port) {
    error_code ec = listen_on_any(acceptor_, port);
    if (ec) return ec.message();
    port_ = acceptor_.local_endpoint(ec).port();
    return std::nullopt;
  }

  void start() {
    accept_next();
    thread_ = std::thread([this] { serve(); });
  }

  ~Impl() {
    // Once the listener and every client are closed the I/O context runs out of work,
    // after the clients have gone through their ending.
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (const auto& weak : clients_) {
        if (const auto client = weak.lock()) client->close();
      }
    });
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!ioc_.stopped()) {
      try {
        ioc_.run();
      } catch (const std::exception& e) {
        log::error(kModule, "TCP server error: {}", e.what());
      } catch (...) {
        log::error(kModule, "TCP server error: unknown exception");
      }
    }
  }

  void accept_next() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        log::warn(kModule, "Connection failed: {}", ec.message());
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([this](error_code wait_error) {
          if (!wait_error) accept_next();
        });
        return;
      }
      log::info(kModule, "New TCP connection!");
      net::close_on_exec(socket.native_handle());
      handle_connection(std::move(socket));
      accept_next();
    });
  }

  void handle_connection(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    // Replies are small and should go out at once; keep-alive finds half-open clients.
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const std::string uri = peer.address().to_string() + ":" + std::to_string(peer.port());
    auto client = std::make_shared<Client>(std::move(socket), uri, !peer.address().is_loopback(),
                                           registry_, events_);
    std::erase_if(clients_, [](const auto& weak) { return weak.expired(); });
    clients_.push_back(client);

    std::uint32_t id = 0;
    {
      std::lock_guard lock(registry_->mutex());
      id = registry_->add(std::make_shared<TcpResponder>(uri, client));
      post_event(events_, Event::connection_started_message(id, registry_->connection_list()),
                 "Error sending hello message");
    }
    client->start(id);
  }

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer retry_{ioc_};
  EventSender events_;
  std::shared_ptr<Connections> registry_;
  std::uint16_t port_ = 0;
  std::vector<std::weak_ptr<Client>> clients_;  // I/O thread only
  std::thread thread_;
};

std::expected<std::unique_ptr<TcpServer>, std::string> TcpServer::start(
    EventSender events, std::shared_ptr<Connections> registry, std::uint16_t port) {
  auto fail = [port](const std::string& error) {
    log::warn(kModule, "Error {} opening TCP server on port {}", error, port);
    return std::unexpected("Error " + error + " opening TCP server on port " + std::to_string(port));
  };
  if (!registry) return fail("no connection registry");
  try {
    auto impl = std::make_unique<Impl>(std::move(events), std::move(registry));
    if (const auto error = impl->listen(port)) return fail(*error);
    impl->start();
    log::info(kModule, "TCP server listening on port {}", impl->port());
    return std::unique_ptr<TcpServer>(new TcpServer(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

TcpServer::TcpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpServer::~TcpServer() = default;

std::uint16_t TcpServer::port() const { return impl_->port(); }

}  // namespace bk::tcpserver
