// Commands about trigger devices.
#include "process/commands/trigger_commands.h"

#include <vector>

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/after_search.h"
#include "process/commands/head_adapter.h"
#include "process/commands/head_reasons.h"
#include "simulator/configuration.h"
#include "simulator/manager.h"
#include "simulator/trigger.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::commands::triggers";
}  // namespace

// Both messages are built with id 0, where find_triggers passes the sender's id to answer one
// client. remove_trigger and the event loop's handling of a closed connection share this, so the
// two ways of losing a trigger are reported alike.
void TriggerCommands::broadcast_report(const ServerLink& server) const {
  server.respond(triggers_.all_triggers_message(0));
  server.respond(triggers_.active_triggers_message(0));
}

// The "search" case writes no reply here; the search is handed context.events() instead. The empty
// result makes the event loop skip its status report.
CommandResult TriggerCommands::find_triggers(CommandContext& context) {
  const json& params = context.params();
  if (json_helper::get_bool(params, "search", false)) {
    triggers_.find_triggers(context.events());
  } else {
    context.respond(triggers_.all_triggers_message(context.sender()));
  }
  return std::nullopt;
}

CommandResult TriggerCommands::add_trigger(CommandContext& context) {
  const json& params = context.params();
  const std::uint32_t connection = context.sender();
  const auto name = json_helper::get_str_opt(params, "name");
  log::debug(kModule, ">>>> add_trigger {}, connection {}", name.value_or(""), connection);
  // A missing type becomes 0 and a missing name becomes the empty string, so neither stops the
  // registration. The sender's connection is the key that remove_trigger uses later.
  triggers_.add_trigger(connection, json_helper::get_u8(params, "type", 0), name.value_or(""));
  // Only a named device changes what the report shows.
  if (name) context.respond(triggers_.all_triggers_message(0));
  context.respond(triggers_.active_triggers_message(0));
  return CommandStatus::Done;
}

CommandResult TriggerCommands::remove_trigger(CommandContext& context) {
  const std::uint32_t connection = context.sender();
  // Id 0 is the one the reports use for everyone, so it can name no trigger; the command ends
  // without a report.
  if (connection == 0) return CommandStatus::Done;
  triggers_.remove_trigger(connection);
  broadcast_report(context.server());
  return CommandStatus::Done;
}

CommandResult TriggerCommands::trigger_config(CommandContext& context) {
  const json& params = context.params();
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
    const std::string named = sim->get<std::string>();
    return once_head_settled(heads_, context, named, [this, serial = named, bytes](CommandContext& settled) {
      SimulatorConfiguration* head = heads_.find(serial);
      if (head == nullptr) return failed(head_not_listed(serial));
      return hand_to_head(*head, settled, [bytes](CommandContext&, SimulatorConfiguration& h) {
        if (const auto sent = h.send_quil(bytes); !sent) return failed(head_failure(h.serial(), sent.error()));
        return CommandResult(CommandStatus::Done);
      });
    });
  }
  auto target = json_helper::get_u32_opt(params, "device");
  if (!target) target = json_helper::get_u32_opt(params, "to");
  if (!target) return CommandStatus::MissingParameters;
  log::debug(kModule, "trigger_config {}", *target);
  json relayed = params;
  relayed["response"] = "quil";
  relayed.erase("cmd");
  context.reply_to(*target, std::move(relayed));
  return CommandStatus::Done;
}

void TriggerCommands::register_into(CommandTable& table) {
  using Self = TriggerCommands;
  table.add("triggers", CommandTable::member(this, &Self::find_triggers));
  table.add("listsensors", CommandTable::member(this, &Self::find_triggers));
  table.add("addsensor", CommandTable::member(this, &Self::add_trigger));
  table.add("rmsensor", CommandTable::member(this, &Self::remove_trigger));
  table.add("quil", CommandTable::member(this, &Self::trigger_config));

  hooks_.push_back(table.hooks().add(
      Lifecycle::ConnectionClosed, [this](const LifecycleEvent& closed, const ServerLink& server) {
        log::debug(kModule, "remove_trigger {}", closed.connection);
        // A trigger connection opens no heads, so only the trigger lists change.
        if (triggers_.remove_trigger(closed.connection)) broadcast_report(server);
      }));
}

}  // namespace bk
