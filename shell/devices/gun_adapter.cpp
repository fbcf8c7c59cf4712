#include "gun_adapter.h"

#include <algorithm>

#include <fmt/format.h>

#include "glib_log.h"

namespace bk::shell {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Connecting to a device that has wandered off ends only with BlueZ's own time-out.
constexpr int kConnectTimeoutMs = 60'000;

// Empty when the property is missing or has another type. Plain texts such as UUID have type s,
// while links such as a service's Device are object paths of type o, hence two lookups. The
// looked-up pointer is borrowed from the dictionary; returning copies it.
std::string string_property(GVariant* properties, const char* name) {
  const gchar* value = nullptr;
  if (g_variant_lookup(properties, name, "&s", &value)) return value;
  if (g_variant_lookup(properties, name, "&o", &value)) return value;
  return {};
}

// A change signal lists the properties that changed, so none has to stay apart from false: a
// missing Connected must not read as a disconnection.
std::optional<bool> bool_property(GVariant* properties, const char* name) {
  gboolean value = FALSE;
  if (g_variant_lookup(properties, name, "b", &value)) return value != FALSE;
  return std::nullopt;
}

bool has_property(GVariant* properties, const char* name) {
  GVariant* value = g_variant_lookup_value(properties, name, nullptr);
  if (value == nullptr) return false;
  g_variant_unref(value);
  return true;
}

std::string without_line_ends(std::string_view command) {
  std::string text(command);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// GLib hands a callback one pointer, so the object and the method to continue with travel
// together. call allocates the record and its reply handler frees it.
struct PendingCall {
  GunAdapter* adapter;
  void (GunAdapter::*done)(GVariant*, const std::string&);
};

}  // namespace

// Appends one entry per interface of interest; one path can yield several. g_variant_iter_loop
// releases the previous round's properties itself, so continue needs no clean-up, but leaving the
// loop early would leak them. The borrowed strings are copied into the entry.
void append_bluez_interfaces(std::vector<BluezObject>& objects, const char* path, GVariant* interfaces) {
  GVariantIter iter;
  const gchar* interface = nullptr;
  GVariant* properties = nullptr;
  g_variant_iter_init(&iter, interfaces);
  while (g_variant_iter_loop(&iter, "{&s@a{sv}}", &interface, &properties)) {
    const std::string_view name(interface);
    if (name != bluez::kAdapter && name != bluez::kDevice && name != bluez::kGattService &&
        name != bluez::kGattCharacteristic) {
      continue;
    }
    BluezObject object{path, interface, string_property(properties, "UUID"), {}, {}, false};
    if (name == bluez::kGattService) object.owner = string_property(properties, "Device");
    if (name == bluez::kGattCharacteristic) object.owner = string_property(properties, "Service");
    if (name == bluez::kDevice) object.name = string_property(properties, "Name");
    if (name == bluez::kAdapter) object.powered = bool_property(properties, "Powered").value_or(false);
    objects.push_back(std::move(object));
  }
}

std::vector<BluezObject> parse_bluez_objects(GVariant* managed_objects) {
  std::vector<BluezObject> objects;
  GVariantIter iter;
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_iter_init(&iter, managed_objects);
  while (g_variant_iter_loop(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    append_bluez_interfaces(objects, path, interfaces);
  }
  return objects;
}

GunAdapter::GunAdapter(GunMotionRelay::CommandSink send, Options options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : glib_log_sink(G_LOG_LEVEL_MESSAGE)),
      relay_(std::move(send)),
      assembly_(&relay_, log_),
      cancellable_(g_cancellable_new()) {}

GunAdapter::~GunAdapter() {
  // Replies still on their way find the cancellable set and leave this object alone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (bus_ != nullptr) {
    for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_object_unref(bus_);
  }
}

void GunAdapter::log(std::string line) const {
  if (log_) log_(line);
}

// Works from Idle; a failed search or a lost device returns there, so the search can be asked for
// again. A later search reuses the bus and its subscriptions, since subscribing twice would
// deliver signals twice.
void GunAdapter::start_search() {
  if (state_ != State::Idle) {
    log("Bluetooth search already under way");
    return;
  }
  state_ = State::Starting;
  if (bus_ != nullptr) {
    read_objects(&GunAdapter::objects_for_search);
  } else if (options_.bus_address.empty()) {
    g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &GunAdapter::on_system_bus, this);
  } else {
    g_dbus_connection_new_for_address(
        options_.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, &GunAdapter::on_address_bus, this);
  }
}

void GunAdapter::on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  bus_found(bus, error, data);
}

void GunAdapter::on_address_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  bus_found(bus, error, data);
}

void GunAdapter::bus_found(GDBusConnection* bus, GError* error, gpointer data) {
  // A cancelled call means the object may be gone already, so data is not touched before this
  // test.
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* self = static_cast<GunAdapter*>(data);
  if (bus == nullptr) {
    self->log(fmt::format("Bluetooth search not started: no D-Bus system bus ({})", error->message));
    g_error_free(error);
    self->state_ = State::Idle;
    return;
  }
  self->bus_ready(bus);
}

// Takes over the reference to bus, which the destructor releases. Subscribing comes before reading
// the objects: a device that appears in between is then announced by signal instead of being
// missed.
void GunAdapter::bus_ready(GDBusConnection* bus) {
  bus_ = bus;
  // One subscription per signal kind; the handler tells the objects apart by path.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kBluez, kProperties, "PropertiesChanged",
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &GunAdapter::on_signal, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kBluez, kObjectManager, "InterfacesAdded",
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &GunAdapter::on_signal, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kBluez, kObjectManager, "InterfacesRemoved",
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &GunAdapter::on_signal, this, nullptr));
  read_objects(&GunAdapter::objects_for_search);
}

// Fetches the whole object tree and passes it to then; the search and the GATT lookup share it.
// The call does not start BlueZ when it isn't running but fails.
void GunAdapter::read_objects(void (GunAdapter::*then)(std::vector<BluezObject>)) {
  struct Pending {
    GunAdapter* adapter;
    void (GunAdapter::*then)(std::vector<BluezObject>);
  };
  g_dbus_connection_call(
      bus_, kBluez, "/", kObjectManager, "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            GunAdapter* self = pending->adapter;
            self->log(fmt::format("Bluetooth search not started: BlueZ is not on the bus ({})", error->message));
            self->state_ = State::Idle;
          }
          g_error_free(error);
          return;
        }
        GVariant* objects = g_variant_get_child_value(reply, 0);
        (pending->adapter->*(pending->then))(parse_bluez_objects(objects));
        g_variant_unref(objects);
        g_variant_unref(reply);
      },
      new Pending{this, then});
}

void GunAdapter::objects_for_search(std::vector<BluezObject> objects) {
  const BluezObject* adapter = find_adapter(objects);
  if (adapter == nullptr) {
    log("Bluetooth search not started: no Bluetooth adapter");
    state_ = State::Idle;
    return;
  }
  adapter_ = adapter->path;
  // The snapshot replaces the earlier list. Known devices are only remembered here, not treated as
  // found: being in BlueZ's tree does not mean being in range, so a sign of life during the scan
  // is awaited.
  known_devices_.clear();
  for (const BluezObject& object : objects) {
    if (object.interface == bluez::kDevice) known_devices_.emplace_back(object.path, object.name);
  }
  if (!adapter->powered) {
    // The scan starts when the adapter is switched on.
    log(fmt::format("Bluetooth adapter {} is off; the search waits for it", adapter_));
    state_ = State::WaitingForPower;
    return;
  }
  start_discovery();
}

void GunAdapter::start_discovery() {
  // Set before the calls go out, because filter_set starts the discovery only in this state.
  state_ = State::Scanning;
  log(fmt::format("Scanning for Bluetooth peripherals on {}", adapter_));
  // The gun adapter is a Low Energy device; classic inquiry would only slow the scan.
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  call(adapter_, bluez::kAdapter.data(), "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), nullptr,
       &GunAdapter::filter_set);
}

void GunAdapter::filter_set(GVariant*, const std::string& error) {
  // An adapter that refuses the filter still scans, for everything.
  if (!error.empty()) log(fmt::format("Bluetooth scan filter not set: {}", error));
  // device_seen may have moved on to Connecting while the reply was under way; the scan is then no
  // longer wanted.
  if (state_ != State::Scanning) return;
  call(adapter_, bluez::kAdapter.data(), "StartDiscovery", nullptr, nullptr, &GunAdapter::discovery_started);
}

void GunAdapter::discovery_started(GVariant*, const std::string& error) {
  if (error.empty()) return;
  log(fmt::format("Bluetooth scan not started: {}", error));
  // A late error must not throw back a connection already being made.
  if (state_ == State::Scanning) state_ = State::Idle;
}

// Handles one sighting. The first one with the adapter's name changes the state to Connecting, so
// further sightings end at the first test. The scan is stopped without waiting for the reply.
// device_ must be set before connect_device, which reads it.
void GunAdapter::device_seen(const std::string& path, const std::string& name) {
  if (state_ != State::Scanning) return;
  log(fmt::format("Found bluetooth peripheral {}", name));
  if (name != kGunAdapterName) return;
  call(adapter_, bluez::kAdapter.data(), "StopDiscovery", nullptr, nullptr, &GunAdapter::ignore_reply);
  device_ = path;
  connect_device();
}

void GunAdapter::connect_device() {
  // Set before the call, so that a Connected signal arriving ahead of the reply is accepted.
  state_ = State::Connecting;
  call(device_, bluez::kDevice.data(), "Connect", nullptr, nullptr, &GunAdapter::connect_done, kConnectTimeoutMs);
}

void GunAdapter::connect_done(GVariant*, const std::string& error) {
  // GDBus puts the remote error name into the message, as in
  // "GDBus.Error:org.bluez.Error.AlreadyConnected: …", so it can be found in the text. That error
  // counts as success.
  if (!error.empty() && error.find("AlreadyConnected") == std::string::npos) {
    log(fmt::format("Could not connect to {}: {}", device_, error));
    state_ = State::Idle;
    return;
  }
  device_connected();
}

// Reached from the reply to Connect and from the Connected signal, whichever comes first; a second
// arrival returns at once and does not repeat the lookup.
void GunAdapter::device_connected() {
  if (state_ == State::Connected) return;
  state_ = State::Connected;
  log(fmt::format("Connected to {}", device_));
  // The services may be known already (BlueZ keeps them for a device it has met);
  // otherwise they come with ServicesResolved.
  read_objects(&GunAdapter::objects_for_gatt);
}

void GunAdapter::objects_for_gatt(std::vector<BluezObject> objects) {
  if (state_ != State::Connected || notify_ || write_) return;
  // The service can show before its characteristics do; ServicesResolved reads again.
  const auto gatt = find_gun_gatt(objects, device_);
  if (gatt && gatt->notify && gatt->write) use_gatt(*gatt);
}

void GunAdapter::use_gatt(const GunGatt& gatt) {
  log(fmt::format("Gun service {}", gatt.service));
  notify_ = gatt.notify;
  write_ = gatt.write;
  if (notify_) {
    call(*notify_, bluez::kGattCharacteristic.data(), "StartNotify", nullptr, nullptr, &GunAdapter::notify_done);
  }
  // If the device is lost during the delay, write_ has been reset and send_command drops the
  // query.
  if (write_) timers_.schedule(options_.query_delay, [this] { query_version(); });
}

void GunAdapter::notify_done(GVariant*, const std::string& error) {
  if (!error.empty()) log(fmt::format("Gun notifications not enabled: {}", error));
}

void GunAdapter::query_version() { send_command(gun_commands::kVersion); }

// Does nothing without a write characteristic, as before the lookup and after a loss. Line ends
// are taken out of the log line, not out of the bytes sent.
void GunAdapter::send_command(std::string_view command) {
  if (!write_) return;
  log(fmt::format("Send command: {}", without_line_ends(command)));
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // Written without response, as the adapter expects.
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("command"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, command.data(), command.size(), 1);
  call(*write_, bluez::kGattCharacteristic.data(), "WriteValue", g_variant_new("(@aya{sv})", bytes, &options),
       nullptr, &GunAdapter::write_done);
}

void GunAdapter::write_done(GVariant*, const std::string& error) {
  if (!error.empty()) log(fmt::format("Gun command not written: {}", error));
}

void GunAdapter::ignore_reply(GVariant*, const std::string&) {}

// One loss can be reported twice, as Connected false and as a removed object; the first report
// sets Idle and the second ends at the test, so the relay hears once. Clearing both paths lets
// objects_for_gatt work again on the next connection.
void GunAdapter::lost_device() {
  if (state_ != State::Connected && state_ != State::Connecting) return;
  log(fmt::format("Disconnected from {}", device_));
  state_ = State::Idle;
  notify_.reset();
  write_.reset();
  relay_.disconnected();
}

// Sends one BlueZ method call and passes the outcome to done: an empty error text means success,
// and reply is null on failure. The reply is released after done returns, so done must not keep it
// without a reference. A null reply_type accepts any reply.
void GunAdapter::call(const std::string& path, const char* interface, const char* method, GVariant* arguments,
                      const GVariantType* reply_type,
                      void (GunAdapter::*done)(GVariant* reply, const std::string& error), int timeout_ms) {
  g_dbus_connection_call(
      bus_, kBluez, path.c_str(), interface, method, arguments, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      timeout_ms, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        std::string text;
        if (error != nullptr) {
          text = error->message;
          g_error_free(error);
        }
        (pending->adapter->*(pending->done))(reply, text);
        if (reply != nullptr) g_variant_unref(reply);
      },
      new PendingCall{this, done});
}

void GunAdapter::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer data) {
  auto* self = static_cast<GunAdapter*>(data);
  const std::string_view name(signal);
  // The type is checked first, because g_variant_get demands a value that matches its format.
  if (name == "PropertiesChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    self->properties_changed(path, parameters);
  } else if (name == "InterfacesAdded" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
    self->interfaces_added(parameters);
  } else if (name == "InterfacesRemoved" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
    self->interfaces_removed(parameters);
  }
}

void GunAdapter::properties_changed(const std::string& path, GVariant* parameters) {
  const gchar* interface = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
  const std::string_view kind(interface);
  if (kind == bluez::kGattCharacteristic && notify_ && path == *notify_) {
    if (GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
      gsize size = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
      // bytes points into value, so value is released after the assembly has read it.
      if (const auto next = assembly_.receive(std::span(bytes, size))) send_command(*next);
      g_variant_unref(value);
    }
  } else if (kind == bluez::kDevice && path == device_) {
    if (const auto connected = bool_property(changed, "Connected")) {
      if (*connected && state_ == State::Connecting) device_connected();
      if (!*connected) lost_device();
    }
    // Tested after Connected, so that one signal carrying both is handled in full:
    // device_connected has set the state by then.
    if (bool_property(changed, "ServicesResolved").value_or(false) && state_ == State::Connected) {
      read_objects(&GunAdapter::objects_for_gatt);
    }
  } else if (kind == bluez::kDevice && state_ == State::Scanning) {
    // A device BlueZ already knew shows up again as a change of its signal strength.
    const auto known = std::ranges::find_if(known_devices_, [&](const auto& entry) { return entry.first == path; });
    // A change of RSSI alone carries no name, so the one remembered from the object tree or
    // InterfacesAdded is used. An unknown device keeps an empty name and is not taken for the gun
    // adapter.
    std::string device_name = string_property(changed, "Name");
    if (device_name.empty() && known != known_devices_.end()) device_name = known->second;
    if (has_property(changed, "RSSI") || has_property(changed, "Name")) {
      device_seen(path, device_name);
    }
  } else if (kind == bluez::kAdapter && path == adapter_ && state_ == State::WaitingForPower) {
    if (bool_property(changed, "Powered").value_or(false)) start_discovery();
  }
  g_variant_unref(changed);
}

void GunAdapter::interfaces_added(GVariant* parameters) {
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
  std::vector<BluezObject> objects;
  append_bluez_interfaces(objects, path, interfaces);
  g_variant_unref(interfaces);
  for (const BluezObject& object : objects) {
    // Services and characteristics also arrive this way; they are read later through read_objects.
    if (object.interface != bluez::kDevice) continue;
    known_devices_.emplace_back(object.path, object.name);
    device_seen(object.path, object.name);
  }
}

void GunAdapter::interfaces_removed(GVariant* parameters) {
  const gchar* path = nullptr;
  g_variant_get(parameters, "(&o@as)", &path, nullptr);
  // A service or characteristic has a path of its own below the device's, so its removal does not
  // match.
  if (path == device_) lost_device();
}

}  // namespace bk::shell
