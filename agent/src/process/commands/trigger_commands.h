// Commands about trigger devices: "triggers"/"listsensors", "addsensor", "rmsensor",
// "quil"; and, when a trigger connection ends, the trigger report to every client.
#pragma once

#include <vector>

#include "process/command_table.h"

namespace bk {

class SimulatorManager;
class TriggerManager;

class TriggerCommands {
 public:
  TriggerCommands(TriggerManager& triggers, SimulatorManager& heads)
      : triggers_(triggers), heads_(heads) {}
  void register_into(CommandTable& table);

  // Every trigger and the active ones, to every client.
  void broadcast_report(const ServerLink& server) const;

 private:
  CommandResult find_triggers(CommandContext& context);
  CommandResult add_trigger(CommandContext& context);
  CommandResult remove_trigger(CommandContext& context);
  CommandResult trigger_config(CommandContext& context);

  TriggerManager& triggers_;
  SimulatorManager& heads_;
  std::vector<LifecycleHooks::Registration> hooks_;
};

}  // namespace bk
