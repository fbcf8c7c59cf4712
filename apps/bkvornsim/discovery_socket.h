// The discovery responder: UDP 0.0.0.0:8113 (every interface, so that queries sent to
// 255.255.255.255 arrive too), answering each datagram to its sender.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "poll_set.h"

namespace bk::vornsim {

class DiscoverySocket {
 public:
  // The answer to one datagram, or none.
  using Answer = std::function<std::optional<std::string>(std::string_view datagram)>;

  static std::expected<std::unique_ptr<DiscoverySocket>, std::string> listen(Answer answer);
  ~DiscoverySocket();
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  void watch(headsim::PollSet& set);

 private:
  explicit DiscoverySocket(Answer answer) : answer_(std::move(answer)) {}
  void serve();

  Answer answer_;
  int fd_ = -1;
};

}  // namespace bk::vornsim
