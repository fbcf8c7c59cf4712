// Commands that find, connect and query simulator heads.
#include "process/commands/head_commands.h"

#include "common/head_replies.h"
#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/after_search.h"
#include "process/commands/head_adapter.h"
#include "process/commands/head_reasons.h"
#include "process/pending_command.h"
#include "simulator/configuration.h"
#include "simulator/manager.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::heads";

// Search kinds the head manager is told about; it does not tell them apart.
constexpr std::uint8_t kSearchDefault = 6;
constexpr std::uint8_t kSearchTolva = 4;
constexpr std::uint8_t kSearchOther = 2;

// Whatever equals neither known type ends as "Unknown", so the reply has a text in this field
// either way.
std::string link_type_name(const SimulatorResult<SimulatorConnectionType>& type) {
  if (type == SimulatorConnectionType::WiFi) return "WiFi";
  if (type == SimulatorConnectionType::Usb) return "USB";
  return "Unknown";
}

// Builds dotted text from bytes 3 to 6, or gives null. The size is tested first because index 6
// needs at least 7 bytes. A first byte of 2 is refused, 3 passes.
json head_address(const SimulatorData& r) {
  if (r.size() < 7 || r[0] <= 2 || r[1] != 0xCF || r[2] == 0) return nullptr;
  return fmt::format("{}.{}.{}.{}", r[3], r[4], r[5], r[6]);
}

}  // namespace

void HeadCommands::broadcast_status(const ServerLink& server) {
  send_list(server);
  log::debug(kModule, "simulator_status: {}", last_list_);
}

void HeadCommands::send_list(const ServerLink& server) {
  last_list_ = heads_.all_simulators_json();
  server.broadcast(last_list_);
}

void HeadCommands::broadcast_if_changed(const ServerLink& server) {
  if (heads_.all_simulators_json() != last_list_) broadcast_status(server);
}

void HeadCommands::scan_for_heads(AfterSearch then) {
  heads_.find_simulators(std::nullopt, kSearchDefault, 5, 3, std::move(then));
}

CommandResult HeadCommands::find_simulators(CommandContext& context) {
  const json& params = context.params();
  const auto search = json_helper::get_str_opt(params, "search");
  // The list goes out once the search is in the table.
  const auto list_heads = [this](CommandContext& own) -> CommandResult {
    if (json_helper::get_bool(own.params(), "vorn", false) && find_vorn_) find_vorn_();
    broadcast_status(own.server());
    return CommandStatus::Done;
  };
  if (search == "false") return list_heads(context);
  const std::uint8_t kind = !search ? kSearchDefault
                            : *search == "tolva" ? kSearchTolva
                                                 : kSearchOther;
  const auto limit = json_helper::get_u32_opt(params, "limit");
  return after_search(context, [this, kind, limit](AfterSearch then) {
    heads_.find_simulators(limit ? std::optional<std::size_t>(*limit) : std::nullopt, kind, 5, 3,
                           std::move(then));
  }, list_heads);
}

CommandResult HeadCommands::connect_simulator(CommandContext& context) {
  const auto sim = json_helper::get_str_opt(context.params(), "sim");
  if (!sim) return CommandStatus::MissingParameters;
  log::debug(kModule, ">>>>> sim_connect {}", *sim);
  return once_head_settled(heads_, context, *sim, [this, serial = *sim](CommandContext& settled) {
    auto pending = std::make_shared<PendingCommand>(settled);
    heads_.head_to_connect(serial, [pending, serial](SimulatorResult<SimulatorConfiguration*> head) {
      if (!head) {
        log::debug(kModule, "sim_connect {}: {}", serial, to_string(head.error()));
        pending->finish(failed(head_failure(serial, head.error())));
        return;
      }
      CommandContext own = pending->context();
      pending->finish(hand_to_head(**head, own, connect_on_worker));
    });
    return CommandResult(std::nullopt);
  });
}

CommandResult HeadCommands::connect_on_worker(CommandContext& context, SimulatorConfiguration& head) {
  const bool single_head = json_helper::get_bool(context.params(), "force_single_head", false);
  const json options = json_helper::get_object_opt(context.params(), "options").value_or(json::object());
  const auto connected = SimulatorManager::connect_head(head, context.sender(), single_head ? 1 : 0, options);
  if (!connected) {
    log::debug(kModule, "sim_connect {}: {}", head.serial(), to_string(connected.error()));
    return failed(head_failure(head.serial(), connected.error()));
  }
  return CommandStatus::Done;
}

CommandResult HeadCommands::disconnect_simulator(CommandContext& context, SimulatorConfiguration& head) {
  if (const auto done = SimulatorManager::disconnect_head(head); !done) {
    log::debug(kModule, "sim_disconnect {}: {}", head.serial(), to_string(done.error()));
    return failed(head_failure(head.serial(), done.error()));
  }
  // Every client learns that the head is no longer connected, from the list as the loop
  // holds it once this head's change is published.
  head.publish_summary();
  (void)context.events()->send(Event::internal_message(nullptr, InternalKind::SimulatorStatus));
  return CommandStatus::Done;
}

CommandResult HeadCommands::simulator_connection(CommandContext& context, SimulatorConfiguration& head) {
  const std::string reply_name = json_helper::get_str(context.params(), "reply", "simconnection");
  const auto details = SimulatorManager::get_connection_details(head);
  if (!details) return failed(head_failure(head.serial(), details.error()));
  context.reply({{"response", reply_name},
                 {"type", link_type_name(SimulatorManager::connection_type(head))},
                 {"addr", head_address(*details)}});
  return CommandStatus::Done;
}

CommandResult HeadCommands::simulator_status(CommandContext& context, SimulatorConfiguration& head) {
  const auto status = SimulatorManager::request_status(head);
  if (!status) {
    log::warn(kModule, "Failed to send simulator request_status");
    return failed(head_failure(head.serial(), status.error()));
  }
  const auto decoded = decode_hardware_status(*status);
  if (!decoded) {
    log::warn(kModule, "Invalid response");
    return failed(head_failure(head.serial(), SimulatorError::InvalidData));
  }
  context.reply({{"response", "simstatus"}, {"battery", decoded->battery}});
  return CommandStatus::Done;
}

// Passes a state reported by the sender on to every client without consulting the head manager.
// "connected" counts as false when it is left out.
CommandResult HeadCommands::simulator_state(CommandContext& context) {
  const json& params = context.params();
  const auto state = json_helper::get_str_opt(params, "state");
  if (!state) return CommandStatus::MissingParameters;
  context.broadcast({{"response", "simulator"},
                     {"state", *state},
                     {"connected", json_helper::get_bool(params, "connected", false)}});
  return CommandStatus::Done;
}

void HeadCommands::register_into(CommandTable& table) {
  using Self = HeadCommands;
  table.add("simulators", CommandTable::member(this, &Self::find_simulators));
  table.add("simconnect", CommandTable::member(this, &Self::connect_simulator));
  table.add("simdisconnect", with_head(heads_, head_member(this, &Self::disconnect_simulator)));
  table.add("simconnection", with_head(heads_, head_member(this, &Self::simulator_connection)));
  table.add("simstatus", with_head(heads_, head_member(this, &Self::simulator_status)));
  table.add("simstate", CommandTable::member(this, &Self::simulator_state));

  LifecycleHooks& hooks = table.hooks();
  hooks_.push_back(hooks.add(Lifecycle::ConnectionClosed, [this](const LifecycleEvent& closed, auto&) {
    // A trigger connection opens no heads.
    if (!closed.trigger_connection) heads_.client_closed(closed.connection);
  }));
  hooks_.push_back(hooks.add(Lifecycle::DevicesStopped, [this](auto&, auto&) { heads_.close_all(0); }));
  hooks_.push_back(hooks.add(Lifecycle::Closing, [this](auto&, auto&) {
    heads_.close_all(0, SimulatorConfiguration::Interruption::AgentStopping);
  }));
  // Every head closes on its own worker, side by side, each within its bound.
  hooks_.push_back(hooks.add(Lifecycle::Stopping, [this](auto&, auto&) { heads_.stop_all(); }));
  hooks_.push_back(hooks.add(Lifecycle::DeviceSearch, [this](auto&, auto&) { scan_for_heads(); }));
  hooks_.push_back(hooks.add(Lifecycle::DeviceCheck, [this](auto&, const ServerLink& server) {
    scan_for_heads([this, server](SearchEnd end) {
      if (end == SearchEnd::Merged) broadcast_status(server);
    });
  }));
}

}  // namespace bk
