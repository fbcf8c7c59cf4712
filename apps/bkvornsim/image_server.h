// The still-image server: a tiny HTTP/1.1 server on ADDRESS:PORT that reads one request
// per connection, answers it (see http_reply.h) and closes. While holding, it reads the
// requests but keeps their answers until holding ends, so a test can catch a download
// half-way.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "poll_set.h"

namespace bk::vornsim {

// Connections served at once; more are closed at once.
inline constexpr std::size_t kMaxImageConnections = 16;

class ImageServer {
 public:
  static std::expected<std::unique_ptr<ImageServer>, std::string> listen(const std::string& address,
                                                                         std::uint16_t port, std::string jpeg);
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  void watch(headsim::PollSet& set);
  void hold(bool on) { holding_ = on; }
  // Requests read whose answers are held now, and answers sent whole so far.
  std::size_t held() const;
  std::size_t answered() const { return answered_; }

 private:
  struct Connection {
    int fd = -1;
    std::string request;
    std::string response;  // what is left to send, once answered
    bool answered = false;
  };

  explicit ImageServer(std::string jpeg) : jpeg_(std::move(jpeg)) {}
  void accept_connection();
  // False once the connection is done with.
  bool serve(Connection& connection, short revents);
  void close_connection(Connection* connection);

  std::string jpeg_;
  bool holding_ = false;
  std::size_t answered_ = 0;
  int listener_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace bk::vornsim
