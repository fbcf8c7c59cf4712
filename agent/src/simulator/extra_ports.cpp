#include "simulator/extra_ports.h"

namespace bk {

std::vector<std::string> configured_ports(const std::optional<nlohmann::json>& config,
                                          std::string_view key) {
  std::vector<std::string> ports;
  if (!config || !config->is_object()) return ports;
  const auto listed = config->find(key);
  if (listed == config->end() || !listed->is_array()) return ports;
  for (const auto& port : *listed) {
    if (port.is_string()) ports.push_back(port.get<std::string>());
  }
  return ports;
}

std::vector<std::string> extra_ports_from(const std::optional<nlohmann::json>& config,
                                          const std::vector<std::string>& named) {
  std::vector<std::string> ports = configured_ports(config, "extra_ports");
  ports.insert(ports.end(), named.begin(), named.end());
  return ports;
}

bool search_only_extra_ports(bool only, const std::optional<nlohmann::json>& config) {
  if (only) return true;
  if (!config || !config->is_object()) return false;
  const auto setting = config->find("search_only_extra_ports");
  return setting != config->end() && setting->is_boolean() && setting->get<bool>();
}

}  // namespace bk
