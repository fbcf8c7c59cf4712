#include "process/server_link.h"

#include "server/connections.h"

namespace bk {

bool ServerLink::respond(Message message) const {
  if (registry_ && message.target == MessageTarget::ToClients) {
    // A message nobody could take still counts as sent, as it did through the server's
    // channel: a client may be gone by the time its reply is ready.
    registry_->process_message(message.id, message);
    return true;
  }
  if (!server_tx_) return false;
  return server_tx_->send(std::move(message));
}

json ServerLink::connection_list() const {
  return registry_ ? registry_->connection_list() : json::array();
}

json ServerLink::connection_list(std::uint32_t up_to) const {
  return registry_ ? registry_->connection_list(up_to) : json::array();
}

void ServerLink::close_connection(std::uint32_t id) const {
  if (registry_) registry_->remove_external(id);
}

void ServerLink::finish_connection(std::uint32_t id) const {
  if (!registry_) return;
  if (const auto responder = registry_->find(id)) responder->finish();
}

std::uint32_t ServerLink::send_binary(std::uint32_t id, std::span<const std::uint8_t> bytes) const {
  return registry_ ? registry_->send_binary(id, bytes) : 0;
}

}  // namespace bk
