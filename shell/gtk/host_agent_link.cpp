/*
 * Forwards the bridge's calls to the agent's C interface, with deliver_from_agent as the callback
 * for replies. The token must be set before a connection is added.
 */
#include "host_agent_link.h"

#include "agent_inbox.h"
#include "bkagent.h"

namespace bk::shell {

std::uint32_t HostAgentLink::add_connection(const std::string& host) {
  const std::int32_t id = bkagent_add_connection(host.c_str(), token_, &deliver_from_agent);
  // Zero or a negative result becomes 0, meaning no connection.
  return id > 0 ? static_cast<std::uint32_t>(id) : 0;
}

void HostAgentLink::send_request(std::uint32_t connection, const std::string& text) {
  bkagent_send_request(connection, text.c_str());
}

void HostAgentLink::send_binary(std::uint32_t connection, std::string_view bytes) {
  bkagent_send_binary(connection, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace bk::shell
