// Commands that service a head rather than play targets: "simread", "simwrite",
// "simreset", "simfirmware", "simcalibrate" and "imager". They work on a head in any
// state (a head stuck in its bootloader must still take firmware); the long ones keep
// the loop busy and report progress to the client that asked.
#pragma once

#include <string>

#include "process/command_table.h"

namespace bk {

class SimulatorConfiguration;
class SimulatorManager;

class MaintenanceCommands {
 public:
  // base_dir: the user-interface folder, whose "firmware" folder holds firmware images.
  MaintenanceCommands(SimulatorManager& heads, const std::string& base_dir)
      : heads_(heads), base_dir_(base_dir) {}
  void register_into(CommandTable& table);

 private:
  CommandResult simulator_read(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_write(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_reset(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_firmware(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_calibrate(CommandContext& context, SimulatorConfiguration& head);
  CommandResult imager(CommandContext& context, SimulatorConfiguration& head);

  SimulatorManager& heads_;
  const std::string& base_dir_;
};

}  // namespace bk
