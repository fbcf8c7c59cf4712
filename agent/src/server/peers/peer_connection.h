// One member of the group: its queues and the thread that carries its datagrams. The
// thread waits on its socket and on a wake-up that queued output (or a stop) signals, so
// a broadcast leaves at once. It ends when the member is dropped or replaced, or when
// the agent stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/sockets.h"
#include "server/peers/datagram_queue.h"
#include "server/peers/hole_punch.h"
#include "server/peers/member_address.h"

namespace bk::peers {

struct ConnectionSetup {
  ContactPlan plan;
  std::uint16_t port = 0;
  std::string own_uuid;
  std::string member_uuid;
  std::string pair_ident;
  net::Endpoint relay;  // UDP 2001 of the relay, for hole punching
  HolePunchTiming hole_punch;
};

class PeerConnection {
 public:
  // Starts the member's connection thread. listed: the address from the membership
  // (none for a member that reached this agent directly); arrivals: signalled for each
  // datagram the member sends (the relay thread's wake-up; none for nobody).
  PeerConnection(std::string host, std::optional<MemberAddress> listed, ConnectionSetup setup,
                 std::shared_ptr<const net::WakeUp> arrivals = nullptr);
  ~PeerConnection();  // stops and joins the thread
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::string host;
  const std::optional<MemberAddress> listed;
  const std::uint16_t port;
  std::uint32_t ping_count = 0;
  DatagramQueue& messages() { return *messages_; }
  DatagramQueue& output() { return *output_; }
  // Whether the thread has ended (on a failure, or stopped).
  bool ended() const { return *ended_; }

 private:
  std::shared_ptr<DatagramQueue> messages_;
  std::shared_ptr<DatagramQueue> output_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::jthread thread_;
};

}  // namespace bk::peers
