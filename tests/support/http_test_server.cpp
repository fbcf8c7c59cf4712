/*
 * Serves canned replies on loopback from a background thread and keeps a copy of each request it
 * could read. The accept loop gives each connection a Session, which reads one request, records
 * it, writes one reply and ends its sending side. Handlers run on that one thread, so the mutex
 * guards just the list of requests, which the test's thread reads too. Two helpers cover the
 * opposite cases: a port with no listener, and one that listens but gets no answer.
 */
#include "http_test_server.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>  // Asio's awaitable uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace bk::test {

namespace {
using tcp = boost::asio::ip::tcp;
namespace http = boost::beast::http;
}  // namespace

// Handlers still pending at the end are destroyed with io, and the sessions they hold go with
// them. The acceptor is declared after io because it is built on it and must be destroyed first.
struct HttpTestServer::State {
  explicit State(std::map<std::string, Reply> replies)
      : replies(std::move(replies)), acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

  // Lives as long as a pending handler holds its shared_ptr; once the last one is gone, the socket
  // closes.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, State& server) : stream(std::move(socket)), owner(server) {}

    void run() {
      // Set once, so the ten seconds cover reading the request and writing the reply together.
      stream.expires_after(std::chrono::seconds(10));
      http::async_read(stream, buffer, request,
                       [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->answer(ec); });
    }

    void answer(boost::beast::error_code ec) {
      if (ec) return;
      const std::string target(request.target());
      {
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in received().
        std::lock_guard lock(owner.mutex);
        owner.received.push_back({std::string(request.method_string()), target,
                                  std::string(request[http::field::content_type]),
                                  std::string(request[http::field::content_length]), request.body()});
      }
      // The whole target is the key, query included: with a reply set for "/a", a request for
      // "/a?x=1" gets the 404.
      const auto found = owner.replies.find(target);
      const Reply reply = found != owner.replies.end() ? found->second
                                                       : Reply{404, "text/html", "<html>no such page</html>"};
      response.result(reply.status);
      response.version(request.version());
      response.set(http::field::content_type, reply.content_type);
      response.keep_alive(false);
      response.body() = reply.body;
      // Derives Content-Length from the body, so it has to come after the body is set.
      response.prepare_payload();
      http::async_write(stream, response, [self = shared_from_this()](boost::beast::error_code, std::size_t) {
        boost::beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
    }

    boost::beast::tcp_stream stream;
    State& owner;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), *this)->run();
      accept();
    });
  }

  const std::map<std::string, Reply> replies;
  mutable std::mutex mutex;
  std::vector<Received> received;
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

HttpTestServer::HttpTestServer(std::map<std::string, Reply> replies)
    : state_(std::make_unique<State>(std::move(replies))) {
  // The first accept is queued before the thread starts, because run() returns at once when it has
  // no work.
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // stop() makes run() return without waiting for open connections; the join must follow, since
  // destroying a joinable std::thread ends the program.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t HttpTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<HttpTestServer::Received> HttpTestServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::uint16_t refused_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Read while the acceptor is open, as a closed one has no local endpoint.
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

struct SilentListener::State {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
};

SilentListener::SilentListener() : state_(std::make_unique<State>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
SilentListener::~SilentListener() = default;
std::uint16_t SilentListener::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace bk::test
