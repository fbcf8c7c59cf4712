// BlueZ's object tree as the gun adapter driver reads it (from GetManagedObjects and
// InterfacesAdded): the adapters, the devices seen, and the GATT services and
// characteristics of a connected device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::shell {

namespace bluez {
inline constexpr std::string_view kAdapter = "org.bluez.Adapter1";
inline constexpr std::string_view kDevice = "org.bluez.Device1";
inline constexpr std::string_view kGattService = "org.bluez.GattService1";
inline constexpr std::string_view kGattCharacteristic = "org.bluez.GattCharacteristic1";
}  // namespace bluez

// The adapter advertises under this name.
inline constexpr std::string_view kGunAdapterName = "ZIRazodiv";
inline constexpr std::uint16_t kGunServiceId = 0x2B00;
inline constexpr std::uint16_t kGunNotifyId = 0x2B10;
inline constexpr std::uint16_t kGunWriteId = 0x2B11;

// One interface of one object, with the properties the driver uses.
struct BluezObject {
  std::string path;
  std::string interface;
  std::string uuid;    // services and characteristics
  std::string owner;   // a service's device, a characteristic's service
  std::string name;    // devices
  bool powered = false;  // adapters
};

// Whether a 128-bit UUID text is the Bluetooth base UUID form of a 16-bit id, e.g.
// "00002b00-0000-1000-8000-00805f9b34fb" for 0x2B00, in either case.
[[nodiscard]] bool is_uuid16(std::string_view uuid, std::uint16_t id);

// The first adapter, preferring one that is powered; none without adapters.
[[nodiscard]] const BluezObject* find_adapter(const std::vector<BluezObject>& objects);

struct GunGatt {
  std::string service;
  std::optional<std::string> notify;  // characteristic the adapter notifies on
  std::optional<std::string> write;   // characteristic commands are written to
};

// The gun service of the device at device_path and its two characteristics; none until
// the device's services have been resolved.
[[nodiscard]] std::optional<GunGatt> find_gun_gatt(const std::vector<BluezObject>& objects,
                                                   std::string_view device_path);

}  // namespace bk::shell
