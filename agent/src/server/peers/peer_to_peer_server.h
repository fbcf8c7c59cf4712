// The agent's link to its peer group: one relay thread that registers with the relay,
// follows the membership, pings the members and hands them client broadcasts. It waits
// on the relay socket and one wake-up (rung by a broadcast, a member's datagram or a
// stop) until the next ping or membership query is due. The thread and every member's
// thread end when this object goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/event.h"
#include "platform/sockets.h"

namespace bk::peers {

// A value for every member of the group.
struct P2pControl {
  nlohmann::json value;
};

class PeerToPeerServer {
 public:
  // Starts the relay thread for the relay at relay_host.
  static std::unique_ptr<PeerToPeerServer> start(EventSender events, std::string relay_host);
  ~PeerToPeerServer();
  PeerToPeerServer(const PeerToPeerServer&) = delete;
  PeerToPeerServer& operator=(const PeerToPeerServer&) = delete;

  // Hands a broadcast for the members to the relay thread; false once that has ended.
  [[nodiscard]] bool send(P2pControl control);

 private:
  PeerToPeerServer() = default;
  ChannelPtr<P2pControl> control_;
  std::shared_ptr<const net::WakeUp> wake_up_;
  std::jthread thread_;
};

// config.json "relay_host": a non-empty text; none otherwise.
[[nodiscard]] std::optional<std::string> relay_host_from(const nlohmann::json& config);

}  // namespace bk::peers
