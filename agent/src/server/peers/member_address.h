// Where a member of the group is and how this agent reaches it: at its local address
// behind a shared router, directly, or by hole punching through the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bk::peers {

struct MemberAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const MemberAddress&) const = default;
};

// The member's address from its membership entry; none for this agent's own uuid, for
// an entry that is not an object, or without "host" text and an unsigned "port".
[[nodiscard]] std::optional<MemberAddress> resolve_addr(const std::string& own_uuid,
                                                        const std::string& uuid,
                                                        const nlohmann::json& info);

struct ContactPlan {
  // The address to send to; none means hole punching through the relay.
  std::optional<std::string> address;
  bool direct = false;
  // The member's local address when it shares this agent's router.
  std::optional<std::string> shared_network_address;
  bool operator==(const ContactPlan&) const = default;
};

// How to reach a member given at host with that entry, from behind router_ip.
[[nodiscard]] ContactPlan plan_contact(const std::optional<std::string>& router_ip,
                                       const std::string& host, const nlohmann::json& info);

}  // namespace bk::peers
