#include "server/tcpserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/json_parse.h"
#include "platform/log.h"
#include "server/server.h"
#include "server/sockets.h"

namespace bk::tcpserver {
namespace {

constexpr std::string_view kModule = "server::tcpserver";
constexpr std::size_t kBigInput = 1048576;
constexpr std::size_t kReadBufferSize = 16384;
// Lines are logged in full only up to this size; a broken multi-megabyte line would
// swamp the log.
constexpr std::size_t kLoggedLineLimit = 1024;

// Runs a thread's body; nothing may escape a thread.
template <class Body>
void guarded(std::string_view what, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::error(kModule, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(kModule, "{} failed", what);
  }
}

// Sends all of text; the error text when the client is gone.
std::optional<std::string> send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL: a vanished client must give an error, not SIGPIPE.
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return net::error_text(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return std::nullopt;
}

// The writing side of one TCP client, shared by the registry and the client's threads.
// Replies queue here (each with one extra line feed) and the writer thread sends them;
// owns the socket.
class TcpConnection final : public Responder {
 public:
  TcpConnection(net::UniqueFd socket, std::string uri)
      : Responder(std::move(uri)), socket_(std::move(socket)) {}

  ResponderKind kind() const override { return ResponderKind::Basic; }
  bool send_text(std::string_view line) override { return write(line); }
  // A TCP client reads JSON lines only.
  bool send_binary(std::span<const std::uint8_t>) override { return false; }

  int fd() const { return socket_.get(); }

  // Queues a message for the writer; false once the writer has stopped or when the
  // client has let too much pile up (then it is disconnected).
  bool write(std::string_view message) {
    log::debug(kModule, "Write {} bytes to TCP TX queue", message.size());
    {
      std::lock_guard lock(queue_mutex_);
      if (stopped_) return false;
      // An empty queue takes any message, so a single large reply still goes out.
      if (queued_bytes_ == 0 || queued_bytes_ + message.size() < kMaxQueuedOutput) {
        std::string entry;
        entry.reserve(message.size() + 1);
        entry.append(message);
        entry.push_back('\n');
        queued_bytes_ += entry.size();
        queue_.push_back(std::move(entry));
        queue_changed_.notify_one();
        return true;
      }
      log::warn(kModule, "TCP client {} does not read its replies ({} bytes queued): disconnecting",
                id(), queued_bytes_);
      stop_locked();
    }
    disconnect();
    return false;
  }

  // The writer thread: sends queued messages in order until stopped or a write fails.
  void run_writer() {
    while (true) {
      std::string message;
      {
        std::unique_lock lock(queue_mutex_);
        while (queue_.empty() && !stopped_) {
          log::debug(kModule, "Wait on TCP write queue");
          queue_changed_.wait(lock);
          log::debug(kModule, "TCP write queue condition variable set");
        }
        if (stopped_) return;
        message = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= message.size();
      }
      log::debug(kModule, "Send {} bytes from TCP TX queue", message.size() - 1);
      if (const auto error = send_all(fd(), message)) {
        log::info(kModule, "TCP write error on connection {}: {}", id(), *error);
        stop_writer();
        // A client that cannot be written to is of no use: let its reader end too.
        disconnect();
        return;
      }
    }
  }

  // Ends the writer (the end marker); later writes are refused.
  void stop_writer() {
    std::lock_guard lock(queue_mutex_);
    stop_locked();
  }

  // Shuts the socket down both ways, which wakes a reader or writer blocked on it.
  void disconnect() { ::shutdown(fd(), SHUT_RDWR); }

 private:
  void stop_locked() {
    stopped_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    queue_changed_.notify_all();
  }

  net::UniqueFd socket_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopped_ = false;
};

void post_closed(const EventSender& events, std::uint32_t id) {
  if (!events || !events->send(Event::connection_closed_message(id, nullptr))) {
    log::warn(kModule, "Error sending closed message for connection {}: event channel closed", id);
  }
}

// The reader thread: dispatches the client's lines until its stream ends, then
// unregisters it.
void run_reader(TcpConnection& connection, const EventSender& events, Connections& registry,
                const std::string& peer) {
  const std::uint32_t id = connection.id();
  std::string pending;
  std::array<char, kReadBufferSize> buffer;
  while (true) {
    const ssize_t received = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (received == 0) break;
    if (received < 0) {
      if (errno == EINTR) continue;
      // A blocking socket only fails for good (reset, timed out, shut down).
      log::info(kModule, "TCP error {}", net::error_text(errno));
      break;
    }
    log::debug(kModule, "TCP RX {} bytes", received);
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(received));
    pending.append(chunk);
    // What was pending before had no line feed: only a chunk with one completes a line,
    // so a long line is not rescanned on every read.
    if (chunk.find('\n') != std::string_view::npos) {
      pending.erase(0, dispatch_commands(pending, id, peer, events));
    }
    if (pending.size() > kMaxPendingInput) {
      log::warn(kModule, "TCP client {} sent {} bytes without a line feed: disconnecting", id,
                pending.size());
      break;
    }
  }
  log::info(kModule, "TCP Connection closed? {}", id);
  connection.stop_writer();
  connection.disconnect();
  post_closed(events, id);
  registry.remove_external(id);
}

// One client's threads. Finished clients are joined by the accept thread as it goes
// and by the server's destructor.
struct Client {
  std::weak_ptr<TcpConnection> connection;
  std::thread writer;
  std::thread reader;
  std::atomic<int> threads_done{0};

  bool finished() const { return threads_done.load() == 2; }
  void join() {
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
  }
};

}  // namespace

std::size_t dispatch_commands(std::string_view pending, std::uint32_t connection_id,
                              const std::string& peer_address, const EventSender& events) {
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
    if (!events || !events->send(Event::client_message(std::move(*value), connection_id,
                                                       ClientOrigin{peer_address}))) {
      log::warn(kModule, "Event handler error {}", "event channel closed");
    }
  }
  return consumed;
}

class TcpServer::Impl {
 public:
  Impl(EventSender events, std::shared_ptr<Connections> registry, net::UniqueFd listener,
       net::WakeUp wake_up)
      : events_(std::move(events)),
        registry_(std::move(registry)),
        listener_(std::move(listener)),
        wake_up_(std::move(wake_up)),
        port_(net::local_port(listener_.get())) {}

  void start() {
    accept_thread_ = std::thread([this] { guarded("TCP accept thread", [this] { accept_loop(); }); });
  }

  ~Impl() {
    wake_up_.signal();
    if (accept_thread_.joinable()) accept_thread_.join();
    // Only the accept thread adds clients, so the list is ours from here on.
    for (auto& client : clients_) {
      if (const auto connection = client->connection.lock()) {
        connection->stop_writer();
        connection->disconnect();
      }
    }
    for (auto& client : clients_) client->join();
  }

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (true) {
      const auto readiness = net::wait_readable(listener_.get(), wake_up_);
      if (readiness == net::Readiness::WokenUp) return;
      if (readiness == net::Readiness::TimedOut) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      net::UniqueFd socket(
          ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (!socket.valid()) {
        const int error = errno;
        log::warn(kModule, "Connection failed: {}", net::error_text(error));
        // Out of descriptors or memory: give the system a moment instead of spinning.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          if (net::wait_readable(wake_up_.fd(), wake_up_, 100) == net::Readiness::WokenUp) return;
        }
        continue;
      }
      log::info(kModule, "New TCP connection!");
      guarded("TCP connection set-up", [&] { handle_connection(std::move(socket), peer); });
      reap_finished_clients();
    }
  }

  void handle_connection(net::UniqueFd socket, const sockaddr_in& peer) {
    const int on = 1;
    // Replies are small and should go out at once; keep-alive finds half-open clients.
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const std::string uri = net::endpoint_of(peer).text();
    auto connection = std::make_shared<TcpConnection>(std::move(socket), uri);

    // Listed before any thread starts, so that every thread is joined whatever happens.
    clients_.push_back(std::make_unique<Client>());
    Client& record = *clients_.back();
    record.connection = connection;
    try {
      record.writer = std::thread([connection, &record] {
        guarded("TCP writer", [&] { connection->run_writer(); });
        ++record.threads_done;
      });
    } catch (...) {
      record.threads_done = 2;
      throw;
    }

    std::uint32_t id = 0;
    try {
      {
        std::lock_guard lock(registry_->mutex());
        id = registry_->add(connection);
        if (!events_ ||
            !events_->send(Event::connection_started_message(id, registry_->connection_list()))) {
          log::warn(kModule, "Error sending hello message: {}", "event channel closed");
        }
      }
      record.reader = std::thread([connection, &record, events = events_, registry = registry_, uri] {
        guarded("TCP reader", [&] { run_reader(*connection, events, *registry, uri); });
        ++record.threads_done;
      });
    } catch (...) {
      // No reader: end the client the way its reader would have.
      connection->stop_writer();
      connection->disconnect();
      if (id != 0) {
        post_closed(events_, id);
        registry_->remove_external(id);
      }
      ++record.threads_done;
      throw;
    }
  }

  void reap_finished_clients() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->finished()) {
        (*it)->join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  EventSender events_;
  std::shared_ptr<Connections> registry_;
  net::UniqueFd listener_;
  net::WakeUp wake_up_;
  const std::uint16_t port_;
  std::list<std::unique_ptr<Client>> clients_;  // touched by the accept thread only
  std::thread accept_thread_;
};

std::expected<std::unique_ptr<TcpServer>, std::string> TcpServer::start(
    EventSender events, std::shared_ptr<Connections> registry, std::uint16_t port) {
  auto fail = [port](const std::string& error) {
    log::warn(kModule, "Error {} opening TCP server on port {}", error, port);
    return std::unexpected("Error " + error + " opening TCP server on port " + std::to_string(port));
  };
  if (!registry) return fail("no connection registry");
  auto listener = net::bind_any(SOCK_STREAM, port, true);
  if (!listener) return fail(listener.error());
  if (::listen(listener->get(), SOMAXCONN) != 0) return fail(net::error_text(errno));
  auto wake_up = net::WakeUp::make();
  if (!wake_up) return fail(wake_up.error());
  try {
    auto impl = std::make_unique<Impl>(std::move(events), std::move(registry),
                                       std::move(*listener), std::move(*wake_up));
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
