// The provisioning service a head runs on its own access point, emulated for tests: an
// HTTP server answering "/prov-session" with a security-0 session response and
// "/proto-ver" with its capability JSON, or behaving as a faulty service would. It
// records every request. Listen only on an address of the test's own namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio.hpp>

namespace bk::test {

class ProvisioningService {
 public:
  enum class Behaviour {
    Answer,      // the answers of a working service
    Silent,      // reads the request and never answers
    Garbage,     // answers 200 with bytes that are neither a message nor JSON
    CloseEarly,  // announces a body, sends a little of it and closes
  };

  struct Received {
    std::string method;
    std::string target;
    std::string content_type;
    std::string accept;
    std::string body;
  };

  // SessionData { sec0 { msg: S0_Session_Response, sr { status: Success } } }, written out.
  static const std::string kSessionResponse;
  static const std::string kCapability;

  // Behaviour::Answer answers "/prov-session" with session_answer.
  ProvisioningService(const std::string& address, std::uint16_t port, Behaviour behaviour,
                      std::string session_answer = kSessionResponse);
  ~ProvisioningService();
  ProvisioningService(const ProvisioningService&) = delete;
  ProvisioningService& operator=(const ProvisioningService&) = delete;

  // False when the address could not be bound; error() says why.
  bool listening() const { return listening_; }
  const std::string& error() const { return error_; }

  std::vector<Received> received() const;

 private:
  class Session;
  void accept();
  void record(Received request);

  Behaviour behaviour_;
  std::string session_answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Session>> held_;  // silent connections; the io thread's
  bool listening_ = false;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace bk::test
