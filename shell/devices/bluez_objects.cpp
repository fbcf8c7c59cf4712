/*
 * Searches a flat list of BlueZ interfaces by linear scan. find_adapter picks where to scan;
 * find_gun_gatt follows the owner paths, from device to service and from service to
 * characteristics.
 */
#include "bluez_objects.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace bk::shell {

bool is_uuid16(std::string_view uuid, std::uint16_t id) {
  // The id is written in lower case, so only the given text is folded: 0x2B10 becomes
  // "00002b10-…".
  const std::string expected = fmt::format("0000{:04x}-0000-1000-8000-00805f9b34fb", id);
  return std::ranges::equal(uuid, expected, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// The result points into objects and lasts no longer than that vector does unchanged.
const BluezObject* find_adapter(const std::vector<BluezObject>& objects) {
  const BluezObject* found = nullptr;
  for (const BluezObject& object : objects) {
    if (object.interface != bluez::kAdapter) continue;
    if (object.powered) return &object;
    if (found == nullptr) found = &object;
  }
  return found;
}

std::optional<GunGatt> find_gun_gatt(const std::vector<BluezObject>& objects, std::string_view device_path) {
  auto service = std::ranges::find_if(objects, [&](const BluezObject& object) {
    return object.interface == bluez::kGattService && object.owner == device_path &&
           is_uuid16(object.uuid, kGunServiceId);
  });
  if (service == objects.end()) return std::nullopt;
  GunGatt gatt{service->path, std::nullopt, std::nullopt};
  for (const BluezObject& object : objects) {
    // Matching the owner keeps out a same-numbered characteristic of another service.
    if (object.interface != bluez::kGattCharacteristic || object.owner != service->path) continue;
    if (is_uuid16(object.uuid, kGunNotifyId)) gatt.notify = object.path;
    if (is_uuid16(object.uuid, kGunWriteId)) gatt.write = object.path;
  }
  return gatt;
}

}  // namespace bk::shell
