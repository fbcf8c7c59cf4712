/*
 * Turns a membership entry into an address and picks the way to reach the member. The member's
 * local address comes first, then its host if it is marked direct; with neither, the plan has no
 * address and the connection falls back to hole punching.
 */
#include "server/peers/member_address.h"

#include <limits>

namespace bk::peers {

std::optional<MemberAddress> resolve_addr(const std::string& own_uuid, const std::string& uuid,
                                          const nlohmann::json& info) {
  if (uuid == own_uuid || !info.is_object()) return std::nullopt;
  const auto host = info.find("host");
  const auto port = info.find("port");
  if (host == info.end() || !host->is_string()) return std::nullopt;
  // Any integer at or above zero, however the JSON value happens to store it.
  if (port == info.end() || !port->is_number_integer() || port->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  // Used as a 16-bit port, as the relay means it.
  return MemberAddress{host->get<std::string>(),
                       static_cast<std::uint16_t>(port->get<std::uint64_t>())};
}

ContactPlan plan_contact(const std::optional<std::string>& router_ip, const std::string& host,
                         const nlohmann::json& info) {
  ContactPlan plan;
  if (info.is_object()) {
    const auto direct = info.find("direct");
    // Anything but a JSON true, such as the text "true", counts as not direct.
    plan.direct = direct != info.end() && direct->is_boolean() && direct->get<bool>();
    const auto relay_host = info.find("host");
    const auto ips = info.find("ip");
    // A relay-side host equal to this agent's router address means both sit behind that router, so
    // the first entry of "ip" is used.
    if (router_ip && relay_host != info.end() && relay_host->is_string() &&
        relay_host->get_ref<const std::string&>() == *router_ip && ips != info.end() &&
        ips->is_array() && !ips->empty() && ips->front().is_string()) {
      plan.shared_network_address = ips->front().get<std::string>();
    }
  }
  // The direct flag stays set even when the local address wins; open_path() in peer_connection.cpp
  // uses it to choose the greeting.
  if (plan.shared_network_address) {
    plan.address = plan.shared_network_address;
  } else if (plan.direct) {
    plan.address = host;
  }
  return plan;
}

}  // namespace bk::peers
