#include "process/commands/provisioning_commands.h"

#include <fmt/format.h>

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/after_search.h"
#include "process/commands/head_adapter.h"
#include "process/worker_command.h"
#include "process/commands/provisioning_answers.h"
#include "process/commands/provisioning_session.h"
#include "simulator/manager.h"
#include "simulator/simulator_error.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::provisioning";
// The head's connect frame has 32 bytes for the network name and 32 for the password; a
// longer one would be cut and the head would try to join with what is left.
constexpr std::size_t kHeadFieldSize = 32;

json register_refused(std::string reason) { return {{"register", "error"}, {"error", std::move(reason)}}; }

}  // namespace

json ProvisioningCommands::scan(SimulatorConfiguration& head) {
  const std::string& sim = head.serial();
  const auto answer = SimulatorManager::wifi_scan(head);
  if (!answer) {
    log::debug(kModule, "wifi_scan {}: {}", sim, to_string(answer.error()));
    return nullptr;
  }
  return provision::scan_count(*answer);
}

json ProvisioningCommands::network(SimulatorConfiguration& head, const json& params) {
  const std::string& sim = head.serial();
  const auto index = json_helper::get_u8_opt(params, "index");
  if (!index) return nullptr;
  const auto answer = SimulatorManager::wifi_info(head, *index);
  if (!answer) {
    log::debug(kModule, "wifi_info {} {}: {}", sim, *index, to_string(answer.error()));
    return nullptr;
  }
  return provision::network_entry(*answer);
}

json ProvisioningCommands::join(SimulatorConfiguration& head, const json& params) {
  const std::string& sim = head.serial();
  const auto ssid = json_helper::get_str_opt(params, "ssid");
  if (!ssid) return nullptr;
  const auto password = json_helper::get_str_opt(params, "password");
  const std::int32_t channel = json_helper::get_i32(params, "channel", 1);
  if (ssid->size() > kHeadFieldSize) {
    log::debug(kModule, "connect_wifi {}: network name of {} bytes refused", sim, ssid->size());
    return register_refused(fmt::format("the network name is {} bytes; the head takes at most {}", ssid->size(),
                                        kHeadFieldSize));
  }
  if (password && password->size() > kHeadFieldSize) {
    log::debug(kModule, "connect_wifi {}: password of {} bytes refused", sim, password->size());
    return register_refused(fmt::format("the password is {} bytes; the head takes at most {}", password->size(),
                                        kHeadFieldSize));
  }
  // The password is the user's secret: only its length reaches the log.
  log::debug(kModule, "connect_wifi {} ssid={} password={} bytes", sim, *ssid,
             password ? password->size() : 0);
  log::debug(kModule, "connect_wifi: channel {} not sent, the head frame carries no channel",
             channel);
  const auto answer = SimulatorManager::connect_wifi(head, *ssid, password);
  if (!answer) {
    log::debug(kModule, "connect_wifi {}: {}", sim, to_string(answer.error()));
    return nullptr;
  }
  return "ok";
}

CommandResult ProvisioningCommands::provision(CommandContext& context) {
  const json& params = context.params();
  const auto sim = json_helper::get_str_opt(params, "sim");
  if (!sim) return CommandStatus::Done;  // nothing to provision, nobody to answer
  const std::string reply = json_helper::get_str(params, "reply", "simprovision");
  const std::string action = json_helper::get_str(params, "action", "");
  if (action == "scan" || action == "wifi" || action == "register") {
    // Over the head's own link, in order with its other operations; a head that is not
    // in the list answers as one that does not answer.
    return once_head_settled(heads_, context, *sim, [this, serial = *sim, reply, action](CommandContext& settled) {
      SimulatorConfiguration* head = heads_.find(serial);
      if (head == nullptr) {
        settled.reply({{"response", reply}, {"provision", nullptr}});
        return CommandResult(CommandStatus::Done);
      }
      return hand_to_head(*head, settled, [this, reply, action](CommandContext& own, SimulatorConfiguration& h) {
        const json& request = own.params();
        json result = action == "scan"   ? scan(h)
                      : action == "wifi" ? network(h, request)
                                         : join(h, request);
        own.reply({{"response", reply}, {"provision", std::move(result)}});
        return CommandResult(CommandStatus::Done);
      });
    });
  }
  if (action == "start") {
    // The service may keep the session waiting for seconds.
    return hand_to(session_worker_, context, [reply](CommandContext& own, std::stop_token stop) {
      own.reply({{"response", reply}, {"provision", provision::start(stop)}});
      return CommandStatus::Done;
    });
  }
  context.reply({{"response", reply}, {"provision", {{"error", "unknown_action"}}}});
  return CommandStatus::Done;
}

void ProvisioningCommands::register_into(CommandTable& table) {
  table.add("simprovision", CommandTable::member(this, &ProvisioningCommands::provision));
  // What runs ends at its next step and tells its requester; the rest is answered as stopped.
  hooks_.push_back(table.hooks().add(Lifecycle::Stopping, [this](auto&, auto&) { session_worker_.stop(); }));
}

}  // namespace bk
