// Commands and bookkeeping about client connections.
#include <algorithm>

#include "platform/log.h"
#include "process/event_loop.h"
#include "server/server.h"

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
  // Trigger devices and heads opened by this connection are released here once their
  // managers exist; neither can be registered yet.
  remove_all(motion_clients_, id);
  remove_all(motion_devices_, id);
  broadcast_client_list("closed_connection", connections, id);
}

CommandResult EventLoop::get_client_list(const Event&, const json&) {
  broadcast({{"response", "clients"}, {"connections", Server::connection_list()}});
  return std::nullopt;
}

}  // namespace bk
