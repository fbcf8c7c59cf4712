// WiFi provisioning of a head: "simprovision" lists the networks a head sees, reads one
// of them and gives the head a network to join, all over the head's serial link; or opens
// a session with the provisioning service of a head whose access point the computer joined.
#pragma once

#include <vector>

#include "common/device_worker.h"
#include "process/command_table.h"
#include "process/lifecycle_hooks.h"

namespace bk {

class SimulatorConfiguration;
class SimulatorManager;

class ProvisioningCommands {
 public:
  explicit ProvisioningCommands(SimulatorManager& heads) : heads_(heads) {}
  void register_into(CommandTable& table);

 private:
  CommandResult provision(CommandContext& context);
  // Over the head's link, on its worker.
  json scan(SimulatorConfiguration& head);
  json network(SimulatorConfiguration& head, const json& params);
  json join(SimulatorConfiguration& head, const json& params);

  SimulatorManager& heads_;
  std::vector<LifecycleHooks::Registration> hooks_;
  // Sessions with a head's provisioning service, one at a time; last, so it stops first.
  DeviceWorker session_worker_{"provisioning"};
};

}  // namespace bk
