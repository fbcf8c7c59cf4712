// Gun motion: clients that want samples, the registered motion device, and the requests
// relayed between them and the trigger connections.
#include <algorithm>

#include "platform/log.h"
#include "process/event_loop.h"
#include "process/json_helper.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::motion";

bool contains(const std::deque<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

void EventLoop::relay_trigger_message(std::string_view name) {
  for (const std::uint32_t id : triggers_.active_list()) reply(id, {{"response", name}});
}

CommandResult EventLoop::gun_motion_start(const Event& event, const json& params) {
  const std::uint32_t sender = event.source();
  if (contains(motion_clients_, sender)) return std::nullopt;
  motion_clients_.push_back(sender);
  json relayed = params;
  relayed["response"] = "startgm";
  for (const std::uint32_t id : triggers_.active_list()) reply(id, relayed);
  return std::nullopt;
}

CommandResult EventLoop::gun_motion_stop(const Event& event, const json& params) {
  log::debug(kModule, "gun_motion_stop {}, connections: {}", params.dump(), motion_clients_.size());
  if (!json_helper::get_bool(params, "log", false)) {
    std::erase(motion_clients_, event.source());
    if (!motion_clients_.empty()) return std::nullopt;
  }
  relay_trigger_message("stopgm");
  return std::nullopt;
}

CommandResult EventLoop::capture_gun_motion(const Event&, const json&) {
  motion_clients_.clear();
  relay_trigger_message("capturegm");
  return std::nullopt;
}

CommandResult EventLoop::zero_gun_motion(const Event&, const json&) {
  relay_trigger_message("zerogm");
  return std::nullopt;
}

CommandResult EventLoop::gun_motion(const Event& event, const json& params) {
  const std::uint32_t sender = event.source();
  log::debug(kModule, "gun_motion (num_devices={})", motion_devices_.size());
  if (const auto state = params.find("state"); state != params.end() && state->is_string()) {
    const std::uint32_t time = json_helper::get_u32(params, "time", 0);
    // A client asking for state without "startgm" still wants the samples back.
    if (motion_clients_.empty()) motion_clients_.push_back(sender);
    for (const std::uint32_t device : motion_devices_) {
      log::debug(kModule, "Send gm state to {}", device);
      reply(device, {{"gm", {{"state", *state}, {"time", time}}}});
    }
    return CommandStatus::Done;
  }
  if (json_helper::get_bool(params, "register", false)) {
    motion_devices_.clear();
    motion_devices_.push_back(sender);
    log::debug(kModule, "gun_motion (num_devices={})", motion_devices_.size());
    return CommandStatus::Done;
  }
  if (json_helper::get_bool(params, "unregister", false)) {
    if (!contains(motion_devices_, sender)) return CommandStatus::Failed;
    std::erase(motion_devices_, sender);
    log::debug(kModule, "gun_motion (num_devices={})", motion_devices_.size());
    return CommandStatus::Done;
  }
  if (const auto samples = params.find("samples"); samples != params.end() && samples->is_array()) {
    for (const std::uint32_t client : motion_clients_) {
      log::debug(kModule, "Send {} gun motion samples to {}", samples->size(), client);
      reply(client, {{"response", "gmdevice"}, {"device", sender}, {"array", *samples}});
    }
    return CommandStatus::Done;
  }
  if (params.contains("active")) {
    const bool active = json_helper::get_bool(params, "active", false);
    for (const std::uint32_t client : motion_clients_) {
      log::debug(kModule, "Send gun motion active flag to {}", client);
      reply(client, {{"response", "gmdevice"}, {"device", sender}, {"active", active}});
    }
    return CommandStatus::Done;
  }
  return CommandStatus::MissingParameters;
}

}  // namespace bk
