// Commands and bookkeeping about client connections.
#include <algorithm>

#include "platform/log.h"
#include "process/event_loop.h"
#include "process/json_helper.h"
#include "server/server.h"
#include "simulator/manager.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::connections";

void remove_all(std::deque<std::uint32_t>& ids, std::uint32_t id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}
}  // namespace

void EventLoop::broadcast_client_list(std::optional<std::string_view> marker,
                                      const json& connections, std::uint32_t id) {
  json list = {{"response", "clients"}, {"connections", connections}};
  if (marker) list[std::string(*marker)] = id;
  broadcast(std::move(list));
}

void EventLoop::process_connection_closed(const json& connections, std::uint32_t id) {
  log::debug(kModule, "process_connection_closed...");
  log::debug(kModule, "remove_trigger {}", id);
  if (triggers_.remove_trigger(id)) {
    // A trigger connection opens no heads, so only the trigger lists change.
    broadcast_trigger_report();
  } else {
    simulators_->client_closed(id);
  }
  remove_all(motion_clients_, id);
  remove_all(motion_devices_, id);
  broadcast_client_list("closed_connection", connections, id);
}

CommandResult EventLoop::get_client_list(const Event&, const json&) {
  broadcast({{"response", "clients"}, {"connections", Server::connection_list()}});
  return std::nullopt;
}

CommandResult EventLoop::send_to_client(const Event& event, const json& params) {
  const auto to = json_helper::get_u32_opt(params, "to");
  if (!to) return CommandStatus::MissingParameters;
  json relayed = params;
  relayed["response"] = "msg";
  relayed["from"] = event.source();
  relayed.erase("cmd");
  relayed.erase("to");
  reply(*to, std::move(relayed));
  return CommandStatus::Done;
}

CommandResult EventLoop::close_client(const Event&, const json& params) {
  const auto connection = json_helper::get_u32_opt(params, "connection");
  if (!connection) return CommandStatus::MissingParameters;
  // A JSON string, not an object: the shell closes that connection's window on it.
  reply(*connection, json("!close"));
  return CommandStatus::Done;
}

CommandResult EventLoop::close_self(const Event& event, const json&) {
  const std::uint32_t sender = event.source();
  log::debug(kModule, "Connection closed: {}", sender);
  process_connection_closed(nullptr, sender);
  Server::close_connection(sender);
  return std::nullopt;
}

CommandResult EventLoop::control_servers(const Event& event, const json& params) {
  respond(Message::control_servers(event.source(), params));
  return std::nullopt;
}

CommandResult EventLoop::request_diagnostics(const Event&, const json&) {
  return respond(Message::request_diagnostics()) ? CommandStatus::Done : CommandStatus::Failed;
}

}  // namespace bk
