/*
 * Plays a head's provisioning service on a background thread, working or faulty as the chosen
 * behaviour says. Each accepted connection becomes a Session that reads one request, has the owner
 * record it, and then answers, stays silent, or breaks off. The io thread appends to the request
 * list while the test reads it, so both go through the mutex. The constructor reports a failed
 * bind through listening() and error() and then starts no thread.
 */
#include "provisioning_service.h"

#include <boost/beast.hpp>

namespace bk::test {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// The length is given because the last byte is zero, and a string built from the bare literal
// would stop before it.
const std::string ProvisioningService::kSessionResponse{"\x52\x05\x08\x01\xAA\x01\x00", 7};
const std::string ProvisioningService::kCapability =
    R"({"prov":{"cap":["wifi_scan"],"ver":"v1.1"}})";

// Each handler holds a shared_ptr to its session, so the session ends with its last handler unless
// held_ keeps it.
class ProvisioningService::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ProvisioningService& owner)
      : socket_(std::move(socket)), owner_(owner) {}

  void run() {
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    const std::string target(request_.target());
    // Recorded before the behaviour is looked at, so requests that get no proper answer are listed
    // too.
    owner_.record({std::string(request_.method_string()), target,
                   std::string(request_[http::field::content_type]),
                   std::string(request_[http::field::accept]), request_.body()});
    switch (owner_.behaviour_) {
      case Behaviour::Silent:
        // Without this reference the session would be destroyed when the read handler returns, and
        // the client would see a close instead of silence.
        owner_.held_.push_back(shared_from_this());  // open and unanswered until the end
        return;
      case Behaviour::CloseEarly:
        // Announces 64 bytes but sends 3, so the client meets the end of the stream 61 bytes
        // early.
        send_raw("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + kSessionResponse.substr(0, 3));
        return;
      case Behaviour::Garbage:
        send(http::status::ok, std::string("\xFF\xFF\xFF\xFF garbage", 12));
        return;
      case Behaviour::Answer:
        if (target == "/prov-session") {
          send(http::status::ok, owner_.session_answer_);
        } else if (target == "/proto-ver") {
          send(http::status::ok, kCapability);
        } else {
          send(http::status::not_found, "");
        }
        return;
    }
  }

  void send(http::status status, std::string body) {
    // Shared with the completion handler because async_write only refers to the message, which
    // must live until the write is done. The 11 stands for HTTP/1.1.
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, "application/octet-stream");
    response->body() = std::move(body);
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(socket_, *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  // Writes the bytes as given, with no Content-Length worked out from the body, which is what lets
  // CloseEarly announce more than it sends.
  void send_raw(std::string bytes) {
    auto text = std::make_shared<std::string>(std::move(bytes));
    boost::asio::async_write(socket_, boost::asio::buffer(*text),
                             [self = shared_from_this(), text](beast::error_code, std::size_t) {
                               beast::error_code ignored;
                               self->socket_.close(ignored);
                             });
  }

  tcp::socket socket_;
  ProvisioningService& owner_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

ProvisioningService::ProvisioningService(const std::string& address, std::uint16_t port,
                                         Behaviour behaviour, std::string session_answer)
    : behaviour_(behaviour), session_answer_(std::move(session_answer)), acceptor_(io_) {
  try {
    const tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    // Lets the address be bound again while connections of an earlier service on the same port are
    // still in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    listening_ = true;
  } catch (const std::exception& e) {
    error_ = e.what();
    return;
  }
  // Queued before the thread starts, or run() would find no work and return.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

ProvisioningService::~ProvisioningService() {
  io_.stop();
  // Not joinable when the bind failed. After the join no handler runs any more, so held_ can be
  // cleared from this thread without a lock.
  if (thread_.joinable()) thread_.join();
  held_.clear();  // their sockets close while the io_context still exists
}

std::vector<ProvisioningService::Received> ProvisioningService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ProvisioningService::record(Received request) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(request));
}

void ProvisioningService::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), *this)->run();
    // Queued again even after an error, so one failed accept does not end the service.
    accept();
  });
}

}  // namespace bk::test
