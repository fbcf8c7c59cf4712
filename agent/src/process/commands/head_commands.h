// Commands that find, connect and query simulator heads: "simulators", "simconnect",
// "simdisconnect", "simconnection", "simstatus", "simstate". Its lifecycle hooks search at
// start and at the host's device check, and close the heads of a closed connection, at a
// stop and when the agent closes.
#pragma once

#include <functional>
#include <vector>

#include "process/command_table.h"
#include "simulator/head_searches.h"

namespace bk {

class SimulatorConfiguration;
class SimulatorManager;

class HeadCommands {
 public:
  // find_vorn: starts the search for the camera device ("vorn": true in "simulators").
  HeadCommands(SimulatorManager& heads, std::function<void()> find_vorn)
      : heads_(heads), find_vorn_(std::move(find_vorn)) {}
  void register_into(CommandTable& table);

  // The head list to every client, logged.
  void broadcast_status(const ServerLink& server);
  // The head list to every client.
  void send_list(const ServerLink& server);
  // The head list to every client when it differs from the last one sent: a change of
  // the table that a command has not announced already.
  void broadcast_if_changed(const ServerLink& server);

 private:
  // A head search as at start-up (the host's scan flag, the device check); then hears
  // once it is in the table.
  void scan_for_heads(AfterSearch then = {});

  CommandResult find_simulators(CommandContext& context);
  CommandResult connect_simulator(CommandContext& context);
  // On the head's worker.
  static CommandResult connect_on_worker(CommandContext& context, SimulatorConfiguration& head);
  CommandResult disconnect_simulator(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_connection(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_status(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_state(CommandContext& context);

  SimulatorManager& heads_;
  std::function<void()> find_vorn_;
  json last_list_;
  std::vector<LifecycleHooks::Registration> hooks_;
};

}  // namespace bk
