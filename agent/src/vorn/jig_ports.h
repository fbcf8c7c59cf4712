// Where the test jig is looked for: the USB serial ports with the jig's bridge chip
// (CH340, 1A86:7523), then the ports the user named as jig ports (a pseudo-terminal has
// no USB id, so an emulated jig is named this way), leaving out ports a head holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulator/discovery.h"
#include "vorn/jig.h"

namespace bk::vorn {

struct JigPortOptions {
  // Paths that count as jig adapters beside the USB listing.
  std::vector<std::string> extra_ports;
  // The USB listing is not looked at (as for head searches with only extra ports).
  bool only_extra_ports = false;
};

// config.json's "jig_ports" followed by named (the command line's --jig-port paths), and
// whether searches keep to the extra ports (only_extra_ports, or as config.json says).
[[nodiscard]] JigPortOptions jig_port_options(const std::optional<nlohmann::json>& config,
                                              const std::vector<std::string>& named,
                                              bool only_extra_ports);

// The candidate paths in the order to try them, without repeats and without the ports
// for which held says true.
[[nodiscard]] std::vector<std::string> jig_port_names(
    const std::vector<SerialPortInfo>& listed, const JigPortOptions& options,
    const std::function<bool(const std::string&)>& held);

// The search the agent's jig uses: the system's listing and the process's port claims.
[[nodiscard]] Jig::FindPorts jig_port_finder(JigPortOptions options);

}  // namespace bk::vorn
