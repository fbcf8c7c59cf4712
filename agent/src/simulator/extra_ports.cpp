#include "simulator/extra_ports.h"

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
}  // namespace

void set_extra_ports(std::vector<std::string> list) {
  std::lock_guard lock(ports_mutex());
  ports() = std::move(list);
}

std::vector<std::string> extra_ports() {
  std::lock_guard lock(ports_mutex());
  return ports();
}

}  // namespace bk
