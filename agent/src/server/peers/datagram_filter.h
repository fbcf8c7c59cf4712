// Which senders the relay socket listens to: the relay itself and the members this agent
// knows. Everything else is dropped and counted.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "platform/sockets.h"

namespace bk::peers {

class DatagramFilter {
 public:
  explicit DatagramFilter(net::Endpoint relay) : relay_(std::move(relay)) {}

  // A member at that address; its port is not compared, since a member reaching out
  // directly does so from a socket of its own with a port the relay never saw.
  void allow_host(const std::string& ip) { hosts_.insert(ip); }
  void forget_host(const std::string& ip) {
    if (const auto at = hosts_.find(ip); at != hosts_.end()) hosts_.erase(at);
  }

  // True when a datagram from sender may be handled; false counts it as dropped.
  [[nodiscard]] bool accept(const net::Endpoint& sender);
  std::size_t dropped() const { return dropped_; }

 private:
  net::Endpoint relay_;
  std::multiset<std::string> hosts_;
  std::size_t dropped_ = 0;
};

}  // namespace bk::peers
