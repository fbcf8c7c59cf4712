// Commands that service a head rather than play targets: "simread", "simwrite",
// "simreset", "simfirmware", "simcalibrate" and "imager". They work on a head in any
// state (a head stuck in its bootloader must still take firmware); the long ones keep
// the loop busy and report progress to the client that asked.
#pragma once

#include <filesystem>

#include "platform/data_folder.h"
#include "process/command_table.h"

namespace bk {

class SimulatorConfiguration;
class SimulatorManager;

class MaintenanceCommands {
 public:
  // page_folder: the user-interface folder, whose "firmware" folder holds firmware images;
  // data: where the heads' saved calibration files are cloned from.
  MaintenanceCommands(SimulatorManager& heads, std::filesystem::path page_folder, DataFolder data)
      : heads_(heads), page_folder_(std::move(page_folder)), data_(std::move(data)) {}
  void register_into(CommandTable& table);

 private:
  CommandResult simulator_read(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_write(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_reset(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_firmware(CommandContext& context, SimulatorConfiguration& head);
  CommandResult simulator_calibrate(CommandContext& context, SimulatorConfiguration& head);
  CommandResult imager(CommandContext& context, SimulatorConfiguration& head);

  SimulatorManager& heads_;
  const std::filesystem::path page_folder_;
  const DataFolder data_;
};

}  // namespace bk
