#include "vorn/jig_ports.h"

#include <algorithm>

#include "platform/log.h"
#include "simulator/extra_ports.h"
#include "simulator/port_claims.h"

namespace bk::vorn {

namespace {

constexpr std::string_view kModule = "vorn::jig";
constexpr std::uint16_t kJigVendor = 0x1A86;
constexpr std::uint16_t kJigProduct = 0x7523;

bool is_jig_adapter(const SerialPortInfo& port) {
  return port.transport == SerialPortInfo::Transport::Usb && port.vid == kJigVendor &&
         port.pid == kJigProduct;
}

}  // namespace

JigPortOptions jig_port_options(const std::optional<nlohmann::json>& config,
                                const std::vector<std::string>& named, bool only_extra_ports) {
  JigPortOptions options;
  options.extra_ports = configured_ports(config, "jig_ports");
  options.extra_ports.insert(options.extra_ports.end(), named.begin(), named.end());
  options.only_extra_ports = search_only_extra_ports(only_extra_ports, config);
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
