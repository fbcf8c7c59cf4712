// The gun adapter driver on BlueZ over D-Bus: scans for the adapter by name, connects,
// switches on the notifications of its gun service, runs the query chain and turns its
// messages into "gm" commands (see GunMotionRelay). Runs on the thread-default GLib main
// context; every bus call is asynchronous.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluez_objects.h"
#include "device_callbacks.h"
#include "glib_timers.h"
#include "gun_assembly.h"
#include "gun_motion_relay.h"

namespace bk::shell {

class GunAdapter {
 public:
  struct Options {
    // D-Bus address of the bus BlueZ is on; empty for the system bus.
    std::string bus_address;
    // Where the driver's log lines go; none for the system log.
    LogSink log;
    // The adapter needs a moment after its notifications are switched on.
    std::chrono::milliseconds query_delay{250};
  };

  // send: receives each "gm" command text, to be sent from the bridge's connection.
  GunAdapter(GunMotionRelay::CommandSink send, Options options);
  explicit GunAdapter(GunMotionRelay::CommandSink send) : GunAdapter(std::move(send), Options{}) {}
  ~GunAdapter();
  GunAdapter(const GunAdapter&) = delete;
  GunAdapter& operator=(const GunAdapter&) = delete;

  // Looks for the adapter (once the Bluetooth adapter is powered). Without BlueZ on the
  // bus, or without a Bluetooth adapter, logs why and changes nothing else. A search or
  // connection already under way is left alone.
  void start_search();

  [[nodiscard]] const GunSettings& settings() const { return assembly_.settings(); }

 private:
  enum class State { Idle, Starting, WaitingForPower, Scanning, Connecting, Connected };

  static void on_system_bus(GObject* source, GAsyncResult* result, gpointer data);
  static void on_address_bus(GObject* source, GAsyncResult* result, gpointer data);
  static void bus_found(GDBusConnection* bus, GError* error, gpointer data);
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* signal, GVariant* parameters, gpointer data);

  void bus_ready(GDBusConnection* bus);
  void read_objects(void (GunAdapter::*then)(std::vector<BluezObject>));
  void objects_for_search(std::vector<BluezObject> objects);
  void objects_for_gatt(std::vector<BluezObject> objects);
  void start_discovery();
  void device_seen(const std::string& path, const std::string& name);
  void connect_device();
  void device_connected();
  void use_gatt(const GunGatt& gatt);
  void query_version();
  void send_command(std::string_view command);
  void lost_device();

  void properties_changed(const std::string& path, GVariant* parameters);
  void interfaces_added(GVariant* parameters);
  void interfaces_removed(GVariant* parameters);

  // An asynchronous call whose reply (or error) goes to the member; the error text is
  // empty on success.
  void call(const std::string& path, const char* interface, const char* method, GVariant* arguments,
            const GVariantType* reply_type, void (GunAdapter::*done)(GVariant* reply, const std::string& error),
            int timeout_ms = -1);
  void log(std::string line) const;

  void filter_set(GVariant*, const std::string& error);
  void discovery_started(GVariant*, const std::string& error);
  void connect_done(GVariant*, const std::string& error);
  void notify_done(GVariant*, const std::string& error);
  void write_done(GVariant*, const std::string& error);
  void ignore_reply(GVariant*, const std::string& error);

  Options options_;
  LogSink log_;
  GunMotionRelay relay_;
  GunAssembly assembly_;
  GlibTimers timers_;
  GCancellable* cancellable_;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  State state_ = State::Idle;
  std::string adapter_;
  std::string device_;
  std::optional<std::string> notify_;
  std::optional<std::string> write_;
  // Device paths and names as BlueZ reported them, to name a device whose signal
  // strength changes while scanning.
  std::vector<std::pair<std::string, std::string>> known_devices_;
};

// BlueZ objects from an a{oa{sa{sv}}} value (GetManagedObjects' reply), or from one
// path and its a{sa{sv}} interfaces (InterfacesAdded).
[[nodiscard]] std::vector<BluezObject> parse_bluez_objects(GVariant* managed_objects);
void append_bluez_interfaces(std::vector<BluezObject>& objects, const char* path, GVariant* interfaces);

}  // namespace bk::shell
