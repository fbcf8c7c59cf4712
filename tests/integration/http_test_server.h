// A small HTTP/1.1 server for tests on 127.0.0.1 with an ephemeral port (Beast). It
// answers each target with the reply set for it (404 for unknown targets) and records
// every request it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace bk::test {

// Serves canned replies from a thread of its own and keeps a record of the requests. The
// constructor queues the first accept and starts the thread; every connection then becomes a
// Session that reads one request, records it, answers and ends its sending side. Only received_ is
// shared for writing between that thread and the test, and mutex_ guards it, while replies_ is
// const and needs no lock. The destructor stops the loop before it joins.
class HttpTestServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
  };
  struct Received {
    std::string method;
    std::string target;
    std::string content_type;
    std::string content_length;
    std::string body;
  };

  // Port 0 lets the system pick a free port, which port() then reads back from the acceptor.
  explicit HttpTestServer(std::map<std::string, Reply> replies)
      : replies_(std::move(replies)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Must come before the thread starts: run() returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpTestServer() {
    // Drops whatever is still pending; without it the waiting accept would keep run(), and so the
    // join, from ending.
    io_.stop();
    thread_.join();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }
  std::vector<Received> received() const {
    // Returns a copy made under the lock, so the caller can go through it while requests still
    // arrive.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  // No container holds the sessions. Each pending handler owns a shared pointer to its session,
  // which goes away with the last handler.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, HttpTestServer& server) : stream(std::move(socket)), owner(server) {}

    void run() {
      stream.expires_after(std::chrono::seconds(10));
      boost::beast::http::async_read(
          stream, buffer, request,
          [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->answer(ec); });
    }

    void answer(boost::beast::error_code ec) {
      if (ec) return;
      namespace http = boost::beast::http;
      const std::string target(request.target());
      {
        std::lock_guard lock(owner.mutex_);
        // Recorded before the answer is written, so a client that has its response will find its
        // request in received().
        owner.received_.push_back({std::string(request.method_string()), target,
                                   std::string(request[http::field::content_type]),
                                   std::string(request[http::field::content_length]),
                                   request.body()});
      }
      const auto found = owner.replies_.find(target);
      const Reply reply = found != owner.replies_.end()
                              ? found->second
                              : Reply{404, "text/html", "<html>no such page</html>"};
      response.result(reply.status);
      response.version(request.version());
      response.set(http::field::content_type, reply.content_type);
      // Each connection carries a single exchange, and the shutdown after the write tells the
      // client that nothing follows.
      response.keep_alive(false);
      response.body() = reply.body;
      response.prepare_payload();
      http::async_write(stream, response,
                        [self = shared_from_this()](boost::beast::error_code, std::size_t) {
                          boost::beast::error_code ignored;
                          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        });
    }

    boost::beast::tcp_stream stream;
    HttpTestServer& owner;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), *this)->run();
      // Each accept takes one connection, so the next has to be queued here.
      accept();
    });
  }

  const std::map<std::string, Reply> replies_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound once, then closed again.
inline std::uint16_t refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The number must be read while the acceptor is still open.
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace bk::test
