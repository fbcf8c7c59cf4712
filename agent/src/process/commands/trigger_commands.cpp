// Commands about trigger devices.
#include <vector>

#include "platform/log.h"
#include "process/event_loop.h"
#include "process/json_helper.h"
#include "simulator/configuration.h"
#include "simulator/manager.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::triggers";
}  // namespace

void EventLoop::broadcast_trigger_report() {
  respond(triggers_.all_triggers_message(0));
  respond(triggers_.active_triggers_message(0));
}

CommandResult EventLoop::find_triggers(const Event& event, const json& params) {
  if (json_helper::get_bool(params, "search", false)) {
    triggers_.find_triggers(tx_);
  } else {
    respond(triggers_.all_triggers_message(event.source()));
  }
  return std::nullopt;
}

CommandResult EventLoop::add_trigger(const Event& event, const json& params) {
  const std::uint32_t connection = event.source();
  const auto name = json_helper::get_str_opt(params, "name");
  log::debug(kModule, ">>>> add_trigger {}, connection {}", name.value_or(""), connection);
  triggers_.add_trigger(connection, json_helper::get_u8(params, "type", 0), name.value_or(""));
  // Only a named device changes what the report shows.
  if (name) respond(triggers_.all_triggers_message(0));
  respond(triggers_.active_triggers_message(0));
  return CommandStatus::Done;
}

CommandResult EventLoop::remove_trigger(const Event& event, const json&) {
  const std::uint32_t connection = event.source();
  if (connection == 0) return CommandStatus::Done;
  triggers_.remove_trigger(connection);
  broadcast_trigger_report();
  return CommandStatus::Done;
}

CommandResult EventLoop::trigger_config(const Event&, const json& params) {
  if (const auto sim = params.find("sim"); sim != params.end() && sim->is_string()) {
    const auto payload = params.find("payload");
    if (payload == params.end() || !payload->is_array()) return CommandStatus::NotImplemented;
    std::vector<std::uint8_t> bytes;
    for (const auto& element : *payload) {
      if (element.is_number_unsigned()) {
        bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>() & 0xFF));
      } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
        bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>() & 0xFF));
      }
    }
    SimulatorConfiguration* head = simulators_->find(sim->get<std::string>());
    if (head == nullptr || !head->send_quil(bytes)) return CommandStatus::Failed;
    return CommandStatus::Done;
  }
  auto target = json_helper::get_u32_opt(params, "device");
  if (!target) target = json_helper::get_u32_opt(params, "to");
  if (!target) return CommandStatus::MissingParameters;
  log::debug(kModule, "trigger_config {}", *target);
  json relayed = params;
  relayed["response"] = "quil";
  relayed.erase("cmd");
  reply(*target, std::move(relayed));
  return CommandStatus::Done;
}

}  // namespace bk
