// Every command area of the agent, in one list, each built from the agent's options. A new
// area is added here and registers its names and lifecycle hooks in register_into; the
// event loop knows the areas only through this list.
#pragma once

#include <cstdint>
#include <functional>

#include "process/agent_options.h"
#include "process/command_table.h"
#include "process/commands/connection_commands.h"
#include "process/commands/document_commands.h"
#include "process/commands/driver_commands.h"
#include "process/commands/motion_commands.h"
#include "process/commands/object_commands.h"
#include "process/commands/provisioning_commands.h"
#include "process/commands/service_commands.h"
#include "process/commands/head_commands.h"
#include "process/commands/head_control_commands.h"
#include "process/commands/jig_commands.h"
#include "process/commands/maintenance_commands.h"
#include "process/commands/trigger_commands.h"
#include "process/commands/vorn_commands.h"

namespace bk {

class SimulatorManager;
class TriggerManager;

struct CommandAreas {
  // connection_closed: the loop's bookkeeping for a connection that says goodbye.
  CommandAreas(const AgentOptions& options, SimulatorManager& simulators,
               TriggerManager& trigger_list, std::function<void(std::uint32_t)> connection_closed,
               EventSender events);
  CommandAreas(const CommandAreas&) = delete;
  CommandAreas& operator=(const CommandAreas&) = delete;

  void register_into(CommandTable& table);

  HeadCommands heads;
  HeadControlCommands head_control;
  MaintenanceCommands maintenance;
  TriggerCommands triggers;
  MotionCommands motion;
  ObjectCommands objects;
  ServiceCommands services;
  ConnectionCommands connections;
  DriverCommands drivers;
  DocumentCommands documents;
  ProvisioningCommands provisioning;
  VornCommands vorn;
  JigCommands jig;
};

}  // namespace bk
