// The other agents of this agent's group: their connections, pings, broadcasts and the
// messages they send. Owned by the relay thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "server/peers/datagram_filter.h"
#include "server/peers/peer_connection.h"

namespace bk::peers {

class PeerGroup {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPingInterval{10};

  // relay: UDP 2001 of the relay; now: the time pings count from; arrivals: signalled
  // whenever a member's datagram is queued for check_messages (none for nobody).
  PeerGroup(EventSender events, net::Endpoint relay, Clock::time_point now,
            HolePunchTiming hole_punch = {}, std::shared_ptr<const net::WakeUp> arrivals = nullptr);
  ~PeerGroup();  // stops and joins every member's thread

  const std::string& uuid() const { return uuid_; }
  const std::optional<std::string>& router_ip() const { return router_ip_; }
  void set_router_ip(std::optional<std::string> ip) { router_ip_ = std::move(ip); }
  std::uint32_t ping_count() const { return ping_count_; }
  DatagramFilter& filter() { return filter_; }

  // Adds (or replaces, ending the old connection) a member and announces it. listed:
  // the address its membership entry gave, none for a member that reached out directly.
  std::string add_member(const std::string& address, std::uint16_t port, const std::string& uuid,
                         const nlohmann::json& info, std::optional<MemberAddress> listed);
  // Adds new members, replaces moved ones and drops (and announces) departed ones.
  void update(const nlohmann::json& membership);

  std::optional<PeerMessage> check_messages();
  std::optional<nlohmann::json> process_message(const PeerMessage& message);
  void send_msg_to_all(const nlohmann::json& value);
  void send_to_all(const std::string& request);
  // Pings every member when more than the interval has passed since the last pings.
  bool ping(Clock::time_point now);
  // The time after which ping sends again.
  Clock::time_point ping_due() const { return ping_time_ + kPingInterval; }
  void list_group();

  std::size_t member_count() const;
  bool has_member(const std::string& uuid) const;
  // A member's ping count; none when it is not a member.
  std::optional<std::uint32_t> member_ping_count(const std::string& uuid) const;

 private:
  void post(nlohmann::json value);

  EventSender events_;
  const net::Endpoint relay_;
  const HolePunchTiming hole_punch_;
  const std::shared_ptr<const net::WakeUp> arrivals_;
  std::string uuid_;
  std::optional<std::string> router_ip_;
  mutable std::mutex members_mutex_;
  std::map<std::string, std::unique_ptr<PeerConnection>> members_;
  Clock::time_point ping_time_;
  std::uint32_t ping_count_ = 0;
  DatagramFilter filter_;
};

// A random version-4 UUID in lower-case hyphenated form.
std::string random_uuid();

}  // namespace bk::peers
