/*
 * Works out which serial ports to try when looking for the jig. jig_port_options gathers the extra
 * paths from the config and from the process-wide list, and jig_port_finder captures those options
 * in a callable that lists and filters the ports afresh on each call. set_extra_jig_ports has to
 * run before jig_port_options, since later changes do not reach options already built. One mutex
 * guards the process-wide list.
 */
#include "vorn/jig_ports.h"

#include <algorithm>
#include <mutex>

#include "platform/log.h"
#include "simulator/extra_ports.h"
#include "simulator/port_claims.h"

namespace bk::vorn {

namespace {

constexpr std::string_view kModule = "vorn::jig";
constexpr std::uint16_t kJigVendor = 0x1A86;
constexpr std::uint16_t kJigProduct = 0x7523;

std::mutex& extra_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& extra_list() {
  static std::vector<std::string> list;
  return list;
}

bool is_jig_adapter(const SerialPortInfo& port) {
  return port.transport == SerialPortInfo::Transport::Usb && port.vid == kJigVendor &&
         port.pid == kJigProduct;
}

}  // namespace

void set_extra_jig_ports(std::vector<std::string> ports) {
  std::lock_guard lock(extra_mutex());
  extra_list() = std::move(ports);
}

std::vector<std::string> extra_jig_ports() {
  std::lock_guard lock(extra_mutex());
  return extra_list();
}

JigPortOptions jig_port_options(const std::optional<nlohmann::json>& config) {
  JigPortOptions options;
  if (config && config->is_object()) {
    const auto listed = config->find("jig_ports");
    if (listed != config->end() && listed->is_array()) {
      for (const auto& port : *listed) {
        if (port.is_string()) options.extra_ports.push_back(port.get<std::string>());
      }
    }
  }
  // extra_jig_ports returns a copy, so moving strings out of it leaves the process-wide list
  // whole.
  for (auto& port : extra_jig_ports()) options.extra_ports.push_back(std::move(port));
  options.only_extra_ports = search_only_extra_ports(config);
  return options;
}

std::vector<std::string> jig_port_names(const std::vector<SerialPortInfo>& listed,
                                        const JigPortOptions& options,
                                        const std::function<bool(const std::string&)>& held) {
  std::vector<std::string> names;
  // The first mention of a path fixes its place: a USB adapter at A with extra ports B and A gives
  // A, B.
  const auto consider = [&](const std::string& path) {
    if (std::ranges::find(names, path) != names.end()) return;
    if (held(path)) {
      log::debug(kModule, "{} is held by a head link", path);
      return;
    }
    names.push_back(path);
  };
  if (!options.only_extra_ports) {
    for (const auto& port : listed) {
      if (is_jig_adapter(port)) consider(port.path);
    }
  }
  for (const auto& path : options.extra_ports) consider(path);
  return names;
}

Jig::FindPorts jig_port_finder(JigPortOptions options) {
  return [options = std::move(options)] {
    // An empty listing stands in when only extra ports count, so the system is not asked for its
    // ports.
    const auto listed = options.only_extra_ports ? std::vector<SerialPortInfo>{} : list_serial_ports();
    return jig_port_names(listed, options,
                          [](const std::string& path) { return port_holder(path).has_value(); });
  };
}

}  // namespace bk::vorn
