/*
 * Keeps one process-wide port list behind a mutex and one atomic flag; a search is limited to that
 * list when the flag is set or, failing that, when the JSON setting is true.
 */
#include "simulator/extra_ports.h"

#include <atomic>
#include <mutex>

namespace bk {

namespace {
std::mutex& ports_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& ports() {
  static std::vector<std::string> list;
  return list;
}
std::atomic<bool> only_extra_ports{false};
}  // namespace

void set_extra_ports(std::vector<std::string> list) {
  std::lock_guard lock(ports_mutex());
  ports() = std::move(list);
}

std::vector<std::string> extra_ports() {
  std::lock_guard lock(ports_mutex());
  return ports();
}

void set_search_only_extra_ports(bool only) { only_extra_ports = only; }

bool search_only_extra_ports(const std::optional<nlohmann::json>& config) {
  if (only_extra_ports) return true;
  if (!config || !config->is_object()) return false;
  const auto setting = config->find("search_only_extra_ports");
  // A value of another JSON type, such as the string "true", counts as false instead of making
  // get<bool> throw.
  return setting != config->end() && setting->is_boolean() && setting->get<bool>();
}

}  // namespace bk
