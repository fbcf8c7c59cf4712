// A small HTTP/1.1 server for tests on 127.0.0.1 with an ephemeral port (Beast). It
// answers each target with the reply set for it (404 for unknown targets) and records
// every request it received.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bk::test {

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

  explicit HttpTestServer(std::map<std::string, Reply> replies);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }
  std::vector<Received> received() const;

 private:
  // Beast stays out of the header: every test file that includes this one compiled it.
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 that refuses connections: bound once, then closed again.
std::uint16_t refused_port();

// A port on 127.0.0.1 that listens and never accepts: connections complete (the kernel
// takes them) and no answer ever comes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bk::test
