/*
 * Each set replaces the whole text, and each read returns a copy made under the lock, so no caller
 * holds a reference into it.
 */
#include "simulator/device_list.h"

#include <mutex>

namespace bk {
namespace {
struct DeviceList {
  std::mutex mutex;
  std::string text;
};
// Built on first use, which C++ makes thread-safe.
DeviceList& device_list_instance() {
  static DeviceList list;
  return list;
}
}  // namespace

void set_devices(std::string text) {
  auto& list = device_list_instance();
  std::lock_guard lock(list.mutex);
  list.text = std::move(text);
}

std::string device_list() {
  auto& list = device_list_instance();
  std::lock_guard lock(list.mutex);
  return list.text;
}

}  // namespace bk
