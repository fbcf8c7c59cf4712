// Gun motion: clients that want samples, the registered motion device, and the requests
// relayed between them and the trigger connections.
#include "process/commands/motion_commands.h"

#include <algorithm>

#include "common/json_helper.h"
#include "platform/log.h"
#include "simulator/trigger.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::commands::motion";

bool contains(const std::deque<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

// The trigger list is asked for anew on each call, so this class keeps no trigger ids of its own.
void MotionCommands::relay_trigger_message(const CommandContext& context, std::string_view name) {
  for (const std::uint32_t id : triggers_.active_list()) context.reply_to(id, {{"response", name}});
}

// An id that is in neither list is no error, so this may be called for any closed connection,
// whether or not it took part in gun motion.
void MotionCommands::forget(std::uint32_t id) {
  std::erase(motion_clients_, id);
  std::erase(motion_devices_, id);
}

CommandResult MotionCommands::gun_motion_start(CommandContext& context) {
  const json& params = context.params();
  const std::uint32_t sender = context.sender();
  // A repeated "startgm" from the same client ends here. A second entry would send that client
  // each sample twice.
  if (contains(motion_clients_, sender)) return std::nullopt;
  motion_clients_.push_back(sender);
  // The copy lets the triggers receive the client's own parameters too; only "response" is set,
  // replacing one the client may have sent.
  json relayed = params;
  relayed["response"] = "startgm";
  for (const std::uint32_t id : triggers_.active_list()) context.reply_to(id, relayed);
  return std::nullopt;
}

CommandResult MotionCommands::gun_motion_stop(CommandContext& context) {
  const json& params = context.params();
  log::debug(kModule, "gun_motion_stop {}, connections: {}", params.dump(), motion_clients_.size());
  // Without "log", the sender leaves and the triggers are told only when no client remains. With
  // clients 5 and 7, a stop from 5 relays nothing and a stop from 7 then relays "stopgm". With
  // "log" true the sender stays listed and the stop is relayed at once.
  if (!json_helper::get_bool(params, "log", false)) {
    std::erase(motion_clients_, context.sender());
    if (!motion_clients_.empty()) return std::nullopt;
  }
  relay_trigger_message(context, "stopgm");
  return std::nullopt;
}

CommandResult MotionCommands::capture_gun_motion(CommandContext& context) {
  // After this, samples go to nobody until a "startgm" or a "gm" with a state adds a client again.
  motion_clients_.clear();
  relay_trigger_message(context, "capturegm");
  return std::nullopt;
}

CommandResult MotionCommands::zero_gun_motion(CommandContext& context) {
  relay_trigger_message(context, "zerogm");
  return std::nullopt;
}

// Both sides use this one command: clients ask with "state", the device sends the other keys. The
// tests run in the order written and the first match ends the call, so a message with both "state"
// and "samples" counts as a state request.
CommandResult MotionCommands::gun_motion(CommandContext& context) {
  const json& params = context.params();
  const std::uint32_t sender = context.sender();
  log::debug(kModule, "gun_motion (num_devices={})", motion_devices_.size());
  if (const auto state = params.find("state"); state != params.end() && state->is_string()) {
    const std::uint32_t time = json_helper::get_u32(params, "time", 0);
    // A client asking for state without "startgm" still wants the samples back.
    if (motion_clients_.empty()) motion_clients_.push_back(sender);
    // With no device registered the loop sends nothing, and the command is still Done.
    for (const std::uint32_t device : motion_devices_) {
      log::debug(kModule, "Send gm state to {}", device);
      context.reply_to(device, {{"gm", {{"state", *state}, {"time", time}}}});
    }
    return CommandStatus::Done;
  }
  if (json_helper::get_bool(params, "register", false)) {
    // Clearing first keeps at most one device in the list: the latest to register replaces the one
    // before.
    motion_devices_.clear();
    motion_devices_.push_back(sender);
    log::debug(kModule, "gun_motion (num_devices={})", motion_devices_.size());
    return CommandStatus::Done;
  }
  if (json_helper::get_bool(params, "unregister", false)) {
    // Only the device that is registered now can take itself out; one that has been replaced gets
    // Failed and the current device stays.
    if (!contains(motion_devices_, sender)) return CommandStatus::Failed;
    std::erase(motion_devices_, sender);
    log::debug(kModule, "gun_motion (num_devices={})", motion_devices_.size());
    return CommandStatus::Done;
  }
  if (const auto samples = params.find("samples"); samples != params.end() && samples->is_array()) {
    for (const std::uint32_t client : motion_clients_) {
      log::debug(kModule, "Send {} gun motion samples to {}", samples->size(), client);
      context.reply_to(client, {{"response", "gmdevice"}, {"device", sender}, {"array", *samples}});
    }
    return CommandStatus::Done;
  }
  // The presence of the key picks this branch, not its value, so that "active": false is passed on
  // as well.
  if (params.contains("active")) {
    const bool active = json_helper::get_bool(params, "active", false);
    for (const std::uint32_t client : motion_clients_) {
      log::debug(kModule, "Send gun motion active flag to {}", client);
      context.reply_to(client, {{"response", "gmdevice"}, {"device", sender}, {"active", active}});
    }
    return CommandStatus::Done;
  }
  return CommandStatus::MissingParameters;
}

void MotionCommands::register_into(CommandTable& table) {
  using Self = MotionCommands;
  table.add("gm", CommandTable::member(this, &Self::gun_motion));
  table.add("startgm", CommandTable::member(this, &Self::gun_motion_start));
  table.add("stopgm", CommandTable::member(this, &Self::gun_motion_stop));
  table.add("capturegm", CommandTable::member(this, &Self::capture_gun_motion));
  table.add("zerogm", CommandTable::member(this, &Self::zero_gun_motion));
  hooks_.push_back(table.hooks().add(
      Lifecycle::ConnectionClosed,
      [this](const LifecycleEvent& closed, auto&) { forget(closed.connection); }));
}

}  // namespace bk
