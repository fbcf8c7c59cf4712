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
constexpr const char* kActiveConnection = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnectionSettings = "org.freedesktop.NetworkManager.Settings.Connection";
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

std::string security_of(guint32 flags, guint32 wpa_flags, guint32 rsn_flags) {
  // NM_802_11_AP_SEC_KEY_MGMT_SAE: the access point takes WPA3 (maybe WPA2 beside it).
  constexpr guint32 kSae = 0x400;
  if ((rsn_flags & kSae) != 0) return "WPA3";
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

// The settings of a WPA-PSK connection to ssid that NetworkManager does not start by itself.
GVariant* connection_settings(std::string_view ssid, std::string_view password) {
  const std::string name(ssid);
  const std::string secret(password);
  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_open(&connection, G_VARIANT_TYPE("{sa{sv}}"));
  g_variant_builder_add(&connection, "s", "connection");
  g_variant_builder_open(&connection, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&connection, "{sv}", "id", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&connection, "{sv}", "type", g_variant_new_string("802-11-wireless"));
  g_variant_builder_add(&connection, "{sv}", "autoconnect", g_variant_new_boolean(FALSE));
  g_variant_builder_close(&connection);
  g_variant_builder_close(&connection);
  g_variant_builder_open(&connection, G_VARIANT_TYPE("{sa{sv}}"));
  g_variant_builder_add(&connection, "s", "802-11-wireless");
  g_variant_builder_open(&connection, G_VARIANT_TYPE("a{sv}"));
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
  return g_variant_builder_end(&connection);
}

// A connection that did not come up is taken out again, so failed tries do not pile up.
void forget_connection(GDBusConnection* bus, const std::string& path) {
  (void)call(bus, path.c_str(), kConnectionSettings, "Delete", nullptr, nullptr);
}

// Hears the state changes of active connections from the moment it is made (before the
// activation is asked for, so none is missed), on a main context of its own that only
// this thread runs while it waits.
class ActivationWatch {
 public:
  explicit ActivationWatch(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    const auto heard = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer watch) { static_cast<ActivationWatch*>(watch)->changed_ = true; };
    const auto released = [](gpointer watch) { ++static_cast<ActivationWatch*>(watch)->released_; };
    properties_ = g_dbus_connection_signal_subscribe(bus_, kService, kProperties, "PropertiesChanged", nullptr,
                                                     kActiveConnection, G_DBUS_SIGNAL_FLAGS_NONE, heard, this,
                                                     released);
    state_ = g_dbus_connection_signal_subscribe(bus_, kService, kActiveConnection, "StateChanged", nullptr, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, heard, this, released);
  }
  ~ActivationWatch() {
    g_dbus_connection_signal_unsubscribe(bus_, properties_);
    g_dbus_connection_signal_unsubscribe(bus_, state_);
    // Dispatches already queued on the context may still run: it is run until GLib lets go
    // of both subscriptions.
    while (released_ < 2) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ActivationWatch(const ActivationWatch&) = delete;
  ActivationWatch& operator=(const ActivationWatch&) = delete;

  // Reads the active connection's state after every change until it is activated, has
  // failed, or wait has passed.
  HostJoin wait_until_settled(const std::string& active, std::chrono::milliseconds wait, std::stop_token stop) {
    const std::stop_callback wake(stop, [this] { g_main_context_wakeup(context_); });
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    g_source_set_callback(
        timer, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &expired, nullptr);
    g_source_attach(timer, context_);
    HostJoin joined;
    for (;;) {
      changed_ = false;
      const auto state = property(bus_, active.c_str(), kActiveConnection, "State");
      const guint32 value =
          state && g_variant_is_of_type(state->get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(state->get()) : 0;
      if (!state) {
        // The active connection went away: its activation failed.
        joined.reason = "NetworkManager dropped the connection: " + state.error();
        break;
      }
      if (value == kActivated) {
        joined.connected = true;
        break;
      }
      if (value == kDeactivating || value == kDeactivated) {
        joined.reason = "NetworkManager could not activate the connection";
        break;
      }
      if (stop.stop_requested()) {
        joined.reason = "the agent is stopping";
        break;
      }
      if (expired) {
        joined.reason = fmt::format("the connection was not activated within {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        break;
      }
      while (!changed_ && !expired && !stop.stop_requested()) g_main_context_iteration(context_, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    return joined;
  }

 private:
  // NMActiveConnectionState.
  static constexpr guint32 kActivated = 2;
  static constexpr guint32 kDeactivating = 3;
  static constexpr guint32 kDeactivated = 4;

  GDBusConnection* bus_;
  GMainContext* context_;
  bool changed_ = false;
  int released_ = 0;
  guint properties_ = 0;
  guint state_ = 0;
};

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

std::expected<HostJoin, std::string> join_host_network(std::string_view ssid, std::string_view password,
                                                       std::chrono::milliseconds wait, std::stop_token stop) {
  auto bus = system_bus();
  if (!bus) return std::unexpected(bus.error());
  auto devices = wifi_devices(bus->get());
  if (!devices) return std::unexpected(devices.error());
  if (devices->empty()) return HostJoin{false, "this computer has no WiFi device"};

  // Kept in memory only: the device's access point is joined for setting it up, not for good.
  auto added = call(bus->get(), kSettingsPath, kSettings, "AddConnectionUnsaved",
                    g_variant_new("(@a{sa{sv}})", connection_settings(ssid, password)), "(o)");
  if (!added) return std::unexpected(added.error());
  const gchar* connection = nullptr;
  g_variant_get(added->get(), "(&o)", &connection);
  const std::string connection_path(connection);

  ActivationWatch watch(bus->get());
  auto activated = call(bus->get(), kManagerPath, kManager, "ActivateConnection",
                        g_variant_new("(ooo)", connection_path.c_str(), devices->front().c_str(), "/"), "(o)");
  if (!activated) {
    forget_connection(bus->get(), connection_path);
    return std::unexpected(activated.error());
  }
  const gchar* active = nullptr;
  g_variant_get(activated->get(), "(&o)", &active);
  auto joined = watch.wait_until_settled(active, wait, stop);
  if (!joined.connected) forget_connection(bus->get(), connection_path);
  return joined;
}

}  // namespace bk::vorn
