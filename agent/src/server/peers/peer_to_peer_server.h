// The agent's link to its peer group: one relay thread that registers with the relay,
// follows the membership, pings the members and hands them client broadcasts. The
// thread and every member's thread end when this object goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/event.h"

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

  // Where broadcasts for the members go; values sent after the thread ended are lost.
  const ChannelPtr<P2pControl>& sender() const { return control_; }

 private:
  PeerToPeerServer() = default;
  ChannelPtr<P2pControl> control_;
  std::jthread thread_;
};

// config.json "relay_host": a non-empty text; none otherwise.
[[nodiscard]] std::optional<std::string> relay_host_from(const nlohmann::json& config);

}  // namespace bk::peers
