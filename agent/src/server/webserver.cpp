#include "server/webserver.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "platform/log.h"
#include "platform/sockets.h"
#include "server/http_refusal.h"
#include "server/http_route.h"
#include "server/listening_acceptor.h"
#include "server/request_origin.h"

namespace bk::webserver {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view kModule = "server::webserver";

// Per-connection limits: a client cannot make the server hold more than this.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kUploadLimit = 64ull << 20;
constexpr std::uint64_t kBodyLimit = 1ull << 20;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::size_t kUploadPiece = 64 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// One sendfile call moves at most this much; the loop goes on for the rest.
constexpr std::uint64_t kSendfileMost = 1ull << 30;
// After refusing a request it could not parse: how much more of it is read and dropped,
// and for how long, before the connection closes.
constexpr std::size_t kDrainLimit = 4u << 20;
constexpr auto kDrainTimeout = std::chrono::seconds(2);

std::string_view to_std(beast::string_view text) { return {text.data(), text.size()}; }

// The progress of the requests answered in one round of ready handlers, handed on
// together after them. On the server's thread only.
class ProgressBatch {
 public:
  ProgressBatch(net::io_context& ioc, ProgressBatchSink sink) : ioc_(ioc), sink_(std::move(sink)) {}

  void add(nlohmann::json value) {
    pending_.push_back(std::move(value));
    if (pending_.size() == 1) net::post(ioc_, [this] { flush(); });
  }

 private:
  void flush() {
    std::vector<nlohmann::json> batch;
    batch.swap(pending_);
    sink_(std::move(batch));
  }

  net::io_context& ioc_;
  const ProgressBatchSink sink_;
  std::vector<nlohmann::json> pending_;
};

// What every connection serves from.
struct Site {
  Site(std::string root, ProgressSink sink, OriginPolicy policy)
      : web_root(std::move(root)), progress(std::move(sink)), origins(std::move(policy)) {}

  std::string web_root;
  ProgressSink progress;  // empty, or one that adds to the server's batch
  OriginPolicy origins;
  // Sessions run on the server's one thread; the cache locks for itself all the same.
  mutable PageCache pages;
};

// One client connection: reads requests one after another (keep-alive) and answers each.
// The upload to "/compiled" is read piece by piece so that it never sits in memory whole.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Site> site)
      : stream_(std::move(socket)), site_(std::move(site)), file_timer_(stream_.get_executor()) {}

  void start() { read_header(); }

 private:
  void read_header() {
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    // Lets any upload through the header; ordinary requests are held to less below.
    header_->body_limit(kUploadLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *header_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) {
      // The parser fills in the target once it has read the request line.
      const bool request_line_read = !header_->get().target().empty();
      if (const auto status = refusal_status(ec, request_line_read)) {
        return refuse_unparsable(*status, ec.message());
      }
      return end(ec);
    }
    const auto& head = header_->get();
    if (!speaks_version(head.version())) {
      return refuse_unparsable(http::status::http_version_not_supported,
                               fmt::format("HTTP version {}.{}", head.version() / 10, head.version() % 10));
    }
    if (head.method() == http::verb::post) {
      if (const auto origin = refused_origin(head, site_->origins)) {
        return refuse_foreign_post(to_std(head.target()), *origin);
      }
    }
    if (is_upload(head)) {
      upload_parser_.emplace(std::move(*header_));
      header_.reset();
      if (!expects_continue(upload_parser_->get())) return start_upload();
      return send_continue(upload_parser_->get().version(), [this] { start_upload(); });
    }
    if (header_->content_length().value_or(0) > kBodyLimit) return refuse_too_large();
    if (header_->is_done() && !expects_continue(head)) {
      // No body follows (a GET, as most requests are): answer from the header alone,
      // without a second parser and a read that has nothing to read.
      Request request(std::move(header_->release().base()));
      header_.reset();
      return answer(route(request, site_->web_root, site_->progress, site_->pages));
    }
    request_.emplace(std::move(*header_));
    header_.reset();
    request_->body_limit(kBodyLimit);
    if (!expects_continue(request_->get())) return read_request();
    send_continue(request_->get().version(), [this] { read_request(); });
  }

  static bool expects_continue(const http::request_header<>& head) {
    return beast::iequals(head[http::field::expect], "100-continue");
  }

  // Tells a client that waits for leave to send its body that it may.
  void send_continue(unsigned version, std::function<void()> next) {
    interim_ = {http::status::continue_, version};
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, interim_,
                      [self = shared_from_this(), next = std::move(next)](beast::error_code ec,
                                                                          std::size_t) {
                        if (ec) return self->end(ec);
                        next();
                      });
  }

  void read_request() {
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_request(ec);
                     });
  }

  void on_request(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) return end(ec);
    const Request request = request_->release();
    request_.reset();
    answer(route(request, site_->web_root, site_->progress, site_->pages));
  }

  void start_upload() {
    upload_.emplace(site_->web_root);
    upload_piece_.resize(kUploadPiece);
    // Chunked bodies are counted per HTTP chunk, which may arrive in several pieces.
    on_chunk_ = [this](std::uint64_t remain, beast::string_view piece, beast::error_code&) {
      upload_->write(to_std(piece), remain == piece.size());
      return piece.size();
    };
    upload_parser_->on_chunk_body(on_chunk_);
    if (upload_parser_->is_done()) return finish_upload();
    read_upload();
  }

  void read_upload() {
    auto& body = upload_parser_->get().body();
    body.data = upload_piece_.data();
    body.size = upload_piece_.size();
    body.more = true;
    stream_.expires_after(kIdleTimeout);
    http::async_read_some(stream_, buffer_, *upload_parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->on_upload_read(ec);
                          });
  }

  void on_upload_read(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) return end(ec);
    // Bodies with a length arrive here (chunked ones went to on_chunk_): each read is one piece.
    const std::size_t filled = upload_piece_.size() - upload_parser_->get().body().size;
    if (filled > 0) upload_->write({upload_piece_.data(), filled}, true);
    if (!upload_parser_->is_done()) return read_upload();
    finish_upload();
  }

  void finish_upload() {
    const auto& head = upload_parser_->get();
    Response response = upload_->finish(head.version(), head.keep_alive());
    upload_.reset();
    upload_parser_.reset();
    upload_piece_ = {};
    send(std::move(response));
  }

  // The body is not read: answer and close.
  void refuse_too_large() {
    log::warn(kModule, "Request body too large; closing the connection");
    refuse(http::status::payload_too_large, "Payload Too Large");
  }

  void refuse_foreign_post(std::string_view target, const std::string& origin) {
    log::warn(kModule, "POST {} refused: origin {} is not one of the agent's pages", target, origin);
    refuse(http::status::forbidden, "Forbidden");
  }

  // The request cannot be read on, so the connection cannot be either: answer, then
  // read what the client still sends (bounded) before closing, so that its unread bytes
  // do not reset the connection before it has read the answer.
  void refuse_unparsable(http::status status, const std::string& why) {
    log::warn(kModule, "HTTP request refused with {}: {}", static_cast<unsigned>(status), why);
    drain_after_answer_ = true;
    refuse(status, std::string(http::obsolete_reason(status)));
  }

  void refuse(http::status status, std::string_view reason) {
    Response response{status, 11};
    response.keep_alive(false);
    response.body() = reason;
    response.prepare_payload();
    send(std::move(response));
  }

  void answer(Answer answer) {
    if (!answer.file) return send(std::move(answer.response));
    file_ = std::move(answer.file);
    file_keep_alive_ = answer.response.keep_alive();
    http::fields::writer header(answer.response.base(), answer.response.version(),
                                answer.response.result_int());
    file_header_ = beast::buffers_to_string(header.get());
    header_sent_ = 0;
    beast::error_code ignored;
    stream_.socket().native_non_blocking(true, ignored);
    send_file_part();
  }

  // The header, then the file part straight from the page cache of the kernel. Writes
  // until the socket is full, then waits until it can take more (within the idle time).
  void send_file_part() {
    const int socket = stream_.socket().native_handle();
    while (header_sent_ < file_header_.size()) {
      // MSG_MORE: the header leaves in the same segment as the file's first bytes.
      const ssize_t sent = ::send(socket, file_header_.data() + header_sent_,
                                  file_header_.size() - header_sent_,
                                  MSG_NOSIGNAL | (file_->length > 0 ? MSG_MORE : 0));
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_to_send_file();
      if (sent < 0) return end(beast::error_code(errno, beast::system_category()));
      header_sent_ += static_cast<std::size_t>(sent);
    }
    while (file_->length > 0) {
      auto offset = static_cast<off_t>(file_->offset);
      const ssize_t sent = ::sendfile(socket, file_->file.get(), &offset,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(file_->length, kSendfileMost)));
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_to_send_file();
      // The file shrank under its header: the answer cannot be completed, only cut.
      if (sent == 0) return end(beast::error_code(EIO, beast::system_category()));
      if (sent < 0) return end(beast::error_code(errno, beast::system_category()));
      file_->offset += static_cast<std::uint64_t>(sent);
      file_->length -= static_cast<std::uint64_t>(sent);
    }
    file_.reset();
    file_header_.clear();
    if (!file_keep_alive_) return end({});
    read_header();
  }

  void wait_to_send_file() {
    file_timer_.expires_after(kIdleTimeout);
    file_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A client that reads nothing for the idle time is let go.
      if (!ec) self->stream_.socket().cancel();
    });
    stream_.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->file_timer_.cancel();
                                  if (ec) return self->end(ec);
                                  self->send_file_part();
                                });
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(net::buffer(drain_piece_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                              self->drained_ += got;
                              if (ec || self->drained_ > kDrainLimit) return;
                              self->drain();
                            });
  }

  void send(Response response) {
    response_ = std::move(response);
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  void on_written(beast::error_code ec) {
    if (ec) return end(ec);
    if (drain_after_answer_) {
      end({});
      stream_.expires_after(kDrainTimeout);
      return drain();
    }
    if (!response_.keep_alive()) return end({});
    response_ = {};
    read_header();
  }

  // No further operation is started: the session and its socket go away.
  void end(beast::error_code ec) {
    if (ec && ec != http::error::end_of_stream && ec != net::error::operation_aborted) {
      log::debug(kModule, "HTTP connection ended: {}", ec.message());
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Site> site_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> request_;
  std::optional<http::request_parser<http::buffer_body>> upload_parser_;
  std::optional<CompiledUpload> upload_;
  std::vector<char> upload_piece_;
  // The parser keeps a reference to the callback, so it lives here.
  std::function<std::size_t(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_;
  http::response<http::empty_body> interim_;
  Response response_;
  // The answer being sent from a file, and what of its header has gone.
  std::optional<FilePart> file_;
  std::string file_header_;
  std::size_t header_sent_ = 0;
  bool file_keep_alive_ = false;
  net::steady_timer file_timer_;
  bool drain_after_answer_ = false;
  std::array<char, 16 * 1024> drain_piece_{};
  std::size_t drained_ = 0;
};

// Accepts connections until the I/O context stops.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<const Site> site)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(ioc), site_(std::move(site)) {}

  void accept() {
    acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec,
                                                             tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      log::warn(kModule, "HTTP accept failed: {}", ec.message());
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = shared_from_this()](beast::error_code wait_error) {
        if (!wait_error) self->accept();
      });
      return;
    }
    bk::net::close_on_exec(socket.native_handle());
    // Each answer is one write; Nagle would only delay the next one on a kept-alive connection.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), site_)->start();
    accept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<const Site> site_;
};

// The server thread: a handler that throws ends only its own connection.
void serve(net::io_context& ioc) {
  while (!ioc.stopped()) {
    try {
      ioc.run();
    } catch (const std::exception& e) {
      log::error(kModule, "server error: {}", e.what());
    } catch (...) {
      log::error(kModule, "server error: unknown exception");
    }
  }
  log::info(kModule, "Web server stopped");
}

}  // namespace

// The context is declared first so that it is destroyed last: destroying it destroys the
// pending handlers, and with them every session and its socket.
struct WebServer::State {
  net::io_context ioc{1};
  std::optional<ProgressBatch> progress;  // lives as long as the context that runs its flushes
  std::jthread thread;
};

WebServer::WebServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebServer::~WebServer() {
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::expected<std::unique_ptr<WebServer>, std::string> WebServer::start(
    std::string web_root, std::uint16_t port, OriginPolicy origins, ProgressBatchSink progress) {
  try {
    auto state = std::make_unique<State>();
    log::info(kModule, "Web server bind...");
    tcp::acceptor acceptor(state->ioc);
    if (const beast::error_code ec = listen_on_any(acceptor, port)) {
      log::error(kModule, "server error: {}", ec.message());
      return std::unexpected(ec.message());
    }
    ProgressSink add_progress;
    if (progress) {
      state->progress.emplace(state->ioc, std::move(progress));
      add_progress = [batch = &*state->progress](nlohmann::json value) { batch->add(std::move(value)); };
    }
    auto site = std::make_shared<const Site>(
        std::move(web_root), std::move(add_progress), std::move(origins));
    std::make_shared<Listener>(state->ioc, std::move(acceptor), std::move(site))->accept();
    state->thread = std::jthread([&ioc = state->ioc] {
      // sendfile has no MSG_NOSIGNAL: a client gone mid-answer would raise SIGPIPE, whose
      // default ends the whole process (and a host's). Blocked here, it stays pending on
      // this thread and the call fails with EPIPE, which ends only that connection.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      serve(ioc);
    });
    return std::unique_ptr<WebServer>(new WebServer(std::move(state)));
  } catch (const std::exception& e) {
    log::error(kModule, "server error: {}", e.what());
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace bk::webserver
