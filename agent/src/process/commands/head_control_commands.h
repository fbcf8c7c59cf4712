// Commands that present targets on a ready head and drive its lasers, LEDs, display and
// imagers: "simpoint", "simprime", "simlaunch", "simevents", "simimage", "simstop",
// "simhit", "simblink", "simcontrol"/"simlaser", "simconfig".
#pragma once

#include "process/command_table.h"

namespace bk {

class SimulatorConfiguration;
class SimulatorManager;

class HeadControlCommands {
 public:
  explicit HeadControlCommands(SimulatorManager& heads) : heads_(heads) {}
  void register_into(CommandTable& table);

 private:
  CommandResult simulator_point(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_prime(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_launch(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_events(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_image(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_stop(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_hit(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_blink(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_control(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_config(CommandContext& context, SimulatorConfiguration& head);

  SimulatorManager& heads_;
};

}  // namespace bk
