/*
 * Lists WiFi networks and joins one by making blocking D-Bus calls to NetworkManager. Both public
 * operations open the system bus, pick out the WiFi devices and then work on their object paths;
 * call() carries the requests and turns GLib errors into text. Replies are held in owning
 * pointers, since GLib counts references by hand. A scan sleeps for some seconds and a call may
 * wait up to ten, so neither operation belongs on a thread that must stay responsive.
 */
#include "vorn/host_wifi.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace bk::vorn {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr guint32 kWifiDeviceType = 2;
constexpr int kCallTimeoutMs = 10'000;
// RequestScan returns before the scan is done, so the results need time to arrive.
constexpr auto kScanSettle = std::chrono::seconds(3);

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Bus = std::unique_ptr<GDBusConnection, GObjectDeleter>;
using Variant = std::unique_ptr<GVariant, VariantDeleter>;
using Error = std::unique_ptr<GError, ErrorDeleter>;

// The connection is GLib's shared one; Bus gives back only the reference taken here.
std::expected<Bus, std::string> system_bus() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (bus == nullptr) {
    const Error error(raw);
    return std::unexpected(fmt::format("NetworkManager is not available (no system bus: {})",
                                       error ? error->message : "unknown"));
  }
  return Bus(bus);
}

// Takes over arguments when they are freshly built, as GLib's floating references allow, so
// callers don't free them. A reply of another type than reply_type comes back as an error, which
// lets callers unpack it without checking; a null reply_type accepts any reply.
std::expected<Variant, std::string> call(GDBusConnection* bus, const char* path, const char* interface,
                                         const char* method, GVariant* arguments, const char* reply_type) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, path, interface, method, arguments,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  if (reply == nullptr) {
    const Error error(raw);
    return std::unexpected(fmt::format("NetworkManager {}: {}", method, error ? error->message : "failed"));
  }
  return Variant(reply);
}

// One property of an object, unwrapped from its variant.
std::expected<Variant, std::string> property(GDBusConnection* bus, const char* path, const char* interface,
                                             const char* name) {
  auto reply = call(bus, path, kProperties, "Get", g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  // "v" hands out a new reference, so the inner value outlives the reply it came from.
  g_variant_get(reply->get(), "(v)", &inner);
  return Variant(inner);
}

// The "&o" format lends pointers into the list, so the paths are copied to outlive it.
std::vector<std::string> object_paths(GVariant* list) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

// A device whose type can't be read is left out instead of failing the whole list.
std::expected<std::vector<std::string>, std::string> wifi_devices(GDBusConnection* bus) {
  auto devices = call(bus, kManagerPath, kManager, "GetDevices", nullptr, "(ao)");
  if (!devices) return std::unexpected(devices.error());
  Variant list(g_variant_get_child_value(devices->get(), 0));
  std::vector<std::string> wifi;
  for (const auto& path : object_paths(list.get())) {
    const auto type = property(bus, path.c_str(), kDevice, "DeviceType");
    // The type is checked first because g_variant_get_uint32 may only be used on a uint32.
    if (type && g_variant_is_of_type(type->get(), G_VARIANT_TYPE_UINT32) &&
        g_variant_get_uint32(type->get()) == kWifiDeviceType) {
      wifi.push_back(path);
    }
  }
  return wifi;
}

// The strongest scheme wins: an access point offering both WPA and RSN is shown as "WPA2". The
// privacy bit alone, without either set of flags, means "WEP".
std::string security_of(guint32 flags, guint32 wpa_flags, guint32 rsn_flags) {
  if (rsn_flags != 0) return "WPA2";
  if (wpa_flags != 0) return "WPA";
  if ((flags & 0x1) != 0) return "WEP";
  return "Open";
}

// A lookup that finds no property of the right type leaves its variable at zero, so an access
// point without details gets channel "", rssi "0" and security "Open".
HostNetwork network_of(GVariant* properties) {
  HostNetwork network;
  guint32 flags = 0;
  guint32 wpa = 0;
  guint32 rsn = 0;
  guint32 frequency = 0;
  guchar strength = 0;
  g_variant_lookup(properties, "Flags", "u", &flags);
  g_variant_lookup(properties, "WpaFlags", "u", &wpa);
  g_variant_lookup(properties, "RsnFlags", "u", &rsn);
  g_variant_lookup(properties, "Frequency", "u", &frequency);
  g_variant_lookup(properties, "Strength", "y", &strength);
  // An SSID is raw bytes without a terminator, so its length comes from the array and zero bytes
  // inside it are kept.
  if (Variant ssid{g_variant_lookup_value(properties, "Ssid", G_VARIANT_TYPE_BYTESTRING)}) {
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(ssid.get(), &length, 1));
    network.ssid.assign(bytes, length);
  }
  network.channel = wifi_channel(frequency);
  // The unsigned char is promoted to int here, so a strength of 70 becomes "70" and not a letter.
  network.rssi = std::to_string(strength);
  network.security = security_of(flags, wpa, rsn);
  return network;
}

}  // namespace

// Channels lie 5 MHz apart, counted from a base for the band: 2437 gives (2437 - 2407) / 5 = 6,
// 5180 gives 36 and 5955 gives 1. Channel 14 is off that grid, hence its own case. The same number
// can occur in two bands, and a frequency between channels is rounded down.
std::string wifi_channel(unsigned frequency_mhz) {
  if (frequency_mhz == 2484) return "14";
  if (frequency_mhz >= 2412 && frequency_mhz < 2484) return std::to_string((frequency_mhz - 2407) / 5);
  if (frequency_mhz >= 5160 && frequency_mhz <= 5885) return std::to_string((frequency_mhz - 5000) / 5);
  if (frequency_mhz >= 5955 && frequency_mhz <= 7115) return std::to_string((frequency_mhz - 5950) / 5);
  return "";
}

std::expected<std::vector<HostNetwork>, std::string> scan_host_networks() {
  auto bus = system_bus();
  if (!bus) return std::unexpected(bus.error());
  auto devices = wifi_devices(bus->get());
  if (!devices) return std::unexpected(devices.error());
  for (const auto& device : *devices) {
    // A refused scan (one ran moments ago) still leaves a recent list to read.
    (void)call(bus->get(), device.c_str(), kWireless, "RequestScan", g_variant_new("(a{sv})", nullptr), nullptr);
  }
  // One wait serves all devices, as their scans were requested together; without a device there is
  // nothing to wait for.
  if (!devices->empty()) std::this_thread::sleep_for(kScanSettle);
  std::vector<HostNetwork> networks;
  for (const auto& device : *devices) {
    auto points = call(bus->get(), device.c_str(), kWireless, "GetAllAccessPoints", nullptr, "(ao)");
    // One device that can't be read ends the scan with an error, and networks already collected
    // are dropped.
    if (!points) return std::unexpected(points.error());
    Variant list(g_variant_get_child_value(points->get(), 0));
    for (const auto& point : object_paths(list.get())) {
      auto all = call(bus->get(), point.c_str(), kProperties, "GetAll", g_variant_new("(s)", kAccessPoint),
                      "(a{sv})");
      if (!all) continue;  // an access point that went away between the two calls
      Variant properties(g_variant_get_child_value(all->get(), 0));
      networks.push_back(network_of(properties.get()));
    }
  }
  return networks;
}

// True means NetworkManager accepted the request; the association itself may still be under way or
// fail later.
std::expected<bool, std::string> join_host_network(std::string_view ssid, std::string_view password) {
  auto bus = system_bus();
  if (!bus) return std::unexpected(bus.error());
  auto devices = wifi_devices(bus->get());
  if (!devices) return std::unexpected(devices.error());
  if (devices->empty()) return false;

  // The views need not end in a zero byte, which the c_str() calls below rely on.
  const std::string name(ssid);
  const std::string secret(password);
  // The settings are a dictionary of sections, each a dictionary of its own. A section is opened
  // as an entry, gets its name and then its properties, and needs two closes: the inner dictionary
  // first, then the entry.
  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_open(&connection, G_VARIANT_TYPE("{sa{sv}}"));
  g_variant_builder_add(&connection, "s", "connection");
  g_variant_builder_open(&connection, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&connection, "{sv}", "id", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&connection, "{sv}", "type", g_variant_new_string("802-11-wireless"));
  g_variant_builder_close(&connection);
  g_variant_builder_close(&connection);
  g_variant_builder_open(&connection, G_VARIANT_TYPE("{sa{sv}}"));
  g_variant_builder_add(&connection, "s", "802-11-wireless");
  g_variant_builder_open(&connection, G_VARIANT_TYPE("a{sv}"));
  // NetworkManager expects the SSID as a byte array, not as a string.
  g_variant_builder_add(&connection, "{sv}", "ssid",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, name.data(), name.size(), 1));
  g_variant_builder_add(&connection, "{sv}", "mode", g_variant_new_string("infrastructure"));
  g_variant_builder_close(&connection);
  g_variant_builder_close(&connection);
  g_variant_builder_open(&connection, G_VARIANT_TYPE("{sa{sv}}"));
  g_variant_builder_add(&connection, "s", "802-11-wireless-security");
  g_variant_builder_open(&connection, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&connection, "{sv}", "key-mgmt", g_variant_new_string("wpa-psk"));
  g_variant_builder_add(&connection, "{sv}", "psk", g_variant_new_string(secret.c_str()));
  g_variant_builder_close(&connection);
  g_variant_builder_close(&connection);

  // g_variant_new finishes and consumes the builder, so it needs no clearing. The path "/" names
  // no particular access point, which leaves the choice to NetworkManager.
  auto added = call(bus->get(), kManagerPath, kManager, "AddAndActivateConnection",
                    g_variant_new("(a{sa{sv}}oo)", &connection, devices->front().c_str(), "/"), "(oo)");
  if (!added) return std::unexpected(added.error());
  return true;
}

}  // namespace bk::vorn
