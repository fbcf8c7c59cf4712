#include "process/command_areas.h"

#include "vorn/jig_ports.h"

namespace bk {

CommandAreas::CommandAreas(const AgentOptions& options, SimulatorManager& simulators,
                           TriggerManager& trigger_list,
                           std::function<void(std::uint32_t)> connection_closed,
                           EventSender events)
    : heads(simulators, [this] { vorn.device().find_simulators(); }),
      head_control(simulators),
      maintenance(simulators, options.page_folder, options.data),
      triggers(trigger_list, simulators),
      motion(trigger_list),
      objects(options.data),
      services(options.page_folder, options.data),
      connections(std::move(connection_closed)),
      drivers(driver_base_url_from(options.config), options.data),
      documents(earlier_version_folder(options), options.data),
      provisioning(simulators),
      vorn(std::move(events), options.config, options.page_folder, options.data),
      jig(vorn::jig_port_options(options.config, options.jig_ports,
                                 options.search_only_extra_ports)) {}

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
