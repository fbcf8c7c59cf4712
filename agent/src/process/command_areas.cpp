/*
 * Builds the command areas from the shared managers and settings, then has each one add its
 * commands to a single table. Construction also links two areas, as heads reaches the device held
 * by vorn.
 */
#include "process/command_areas.h"

namespace bk {

// heads is built before vorn, so its callback must not run during construction. It captures this
// and looks vorn up only when called, which ties it to this object's address.
CommandAreas::CommandAreas(SimulatorManager& simulators, TriggerManager& trigger_list,
                           const std::string& base_dir,
                           std::function<void(std::uint32_t)> connection_closed,
                           EventSender events, const std::optional<json>& config,
                           const std::optional<std::string>& earlier_version_folder)
    : heads(simulators, [this] { vorn.device().find_simulators(); }),
      head_control(simulators),
      maintenance(simulators, base_dir),
      triggers(trigger_list, simulators),
      motion(trigger_list),
      services(base_dir),
      connections(std::move(connection_closed)),
      drivers(driver_base_url_from(config)),
      documents(earlier_version_folder),
      provisioning(simulators),
      vorn(std::move(events), config, base_dir),
      jig(config) {}

// Runs on a finished object, so vorn already exists when the table receives the commands of heads.
void CommandAreas::register_into(CommandTable& table) {
  heads.register_into(table);
  head_control.register_into(table);
  maintenance.register_into(table);
  triggers.register_into(table);
  motion.register_into(table);
  objects.register_into(table);
  services.register_into(table);
  connections.register_into(table);
  drivers.register_into(table);
  documents.register_into(table);
  provisioning.register_into(table);
  vorn.register_into(table);
  jig.register_into(table);
}

}  // namespace bk
