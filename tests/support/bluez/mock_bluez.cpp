#include "mock_bluez.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

namespace bk::test {
namespace {

using namespace std::chrono_literals;

std::string uuid16(std::uint16_t id) {
  char text[40];
  std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", id);
  return text;
}

GVariant* byte_array(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

bool run_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  bool expired = false;
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(bound.count()), [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

PrivateBus::PrivateBus() {
  std::filesystem::create_directories(dir_ / "daemon");
  address_ = "unix:path=" + (dir_ / "bus").string();
  daemon_ = std::make_unique<ChildProcess>(
      DBUS_DAEMON_PROGRAM, std::vector<std::string>{"--session", "--nofork", "--address=" + address_, "--print-address=1"},
      dir_ / "daemon");
  if (!daemon_->wait_for_output("unix:", 10000ms)) return;
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

PrivateBus::~PrivateBus() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

bool PrivateBus::start_bluez() {
  std::filesystem::create_directories(dir_ / "bluez");
  bluez_ = std::make_unique<ChildProcess>(
      "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--template", "bluez5", "--system"},
      dir_ / "bluez", std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  bool appeared = false;
  const guint watch = g_bus_watch_name_on_connection(
      bus_, "org.bluez", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
      nullptr, &appeared, nullptr);
  const bool started = run_until([&] { return appeared; });
  g_bus_unwatch_name(watch);
  return started;
}

void PrivateBus::add_adapter() {
  call("/org/bluez", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci0", "bkshell-test"));
}

void PrivateBus::call(const std::string& path, const char* interface, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.bluez", path.c_str(), interface, method, arguments, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    ADD_FAILURE() << method << " on " << path << ": " << error->message;
    g_error_free(error);
  }
}

void PrivateBus::add_characteristic(const std::string& path, std::uint16_t id, const char* flag) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(uuid16(id).c_str()));
  g_variant_builder_add(&properties, "{sv}", "Service", g_variant_new_object_path(mock_gun::kService.c_str()));
  g_variant_builder_add(&properties, "{sv}", "Value", byte_array(""));
  const gchar* flags[] = {flag, nullptr};
  g_variant_builder_add(&properties, "{sv}", "Flags", g_variant_new_strv(flags, -1));
  GVariantBuilder methods;
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  g_variant_builder_add(&methods, "(ssss)", "StartNotify", "", "", "");
  g_variant_builder_add(&methods, "(ssss)", "StopNotify", "", "", "");
  g_variant_builder_add(&methods, "(ssss)", "WriteValue", "aya{sv}", "", "");
  call("/", "org.freedesktop.DBus.Mock", "AddObject",
       g_variant_new("(ssa{sv}a(ssss))", path.c_str(), "org.bluez.GattCharacteristic1", &properties, &methods));
}

void PrivateBus::add_gun_service(bool with_write) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(uuid16(0x2B00).c_str()));
  g_variant_builder_add(&properties, "{sv}", "Device", g_variant_new_object_path(mock_gun::kPath));
  g_variant_builder_add(&properties, "{sv}", "Primary", g_variant_new_boolean(TRUE));
  call("/", "org.freedesktop.DBus.Mock", "AddObject",
       g_variant_new("(ssa{sv}a(ssss))", mock_gun::kService.c_str(), "org.bluez.GattService1", &properties, nullptr));
  add_characteristic(mock_gun::kNotify, 0x2B10, "notify");
  if (with_write) add_gun_write_characteristic();
}

void PrivateBus::add_gun_write_characteristic() {
  add_characteristic(mock_gun::kWrite, 0x2B11, "write-without-response");
}

void PrivateBus::set_property(const std::string& path, const char* interface, const char* name, GVariant* value) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", name, value);
  call(path, "org.freedesktop.DBus.Mock", "UpdateProperties", g_variant_new("(sa{sv})", interface, &properties));
}

void PrivateBus::notify(std::string_view bytes) {
  set_property(mock_gun::kNotify, "org.bluez.GattCharacteristic1", "Value", byte_array(bytes));
}

BluezCalls::BluezCalls(PrivateBus& bus, Plays plays) : bus_(bus), plays_(plays) {
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.bus(), "org.bluez", "org.freedesktop.DBus.Mock", "MethodCalled", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        const gchar* method = nullptr;
        GVariant* args = nullptr;
        g_variant_get(parameters, "(&s@av)", &method, &args);
        static_cast<BluezCalls*>(data)->called(path, method, args);
        g_variant_unref(args);
      },
      this, nullptr);
}

BluezCalls::~BluezCalls() { g_dbus_connection_signal_unsubscribe(bus_.bus(), subscription_); }

std::vector<std::pair<std::string, std::string>> BluezCalls::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> BluezCalls::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void BluezCalls::called(const std::string& path, const std::string& method, GVariant* args) {
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(path, method);
  }
  if (plays_ == Plays::Nothing) return;
  if (path == mock_gun::kAdapterPath && method == "StartDiscovery") {
    bus_.call("/org/bluez", "org.bluez.Mock", "AddDevice", g_variant_new("(sss)", "hci0", "11:22:33:44:55:66", "Headphones"));
    bus_.call("/org/bluez", "org.bluez.Mock", "AddDevice", g_variant_new("(sss)", "hci0", mock_gun::kAddress, "ZIRazodiv"));
  } else if (path == mock_gun::kPath && method == "Connect") {
    const bool slowly = plays_ == Plays::GunResolvingSlowly;
    bus_.add_gun_service(!slowly);
    if (slowly) write_characteristic_due_ = true;
    else bus_.set_property(mock_gun::kPath, "org.bluez.Device1", "ServicesResolved", g_variant_new_boolean(TRUE));
  } else if (path == "/" && method == "GetManagedObjects" && write_characteristic_due_) {
    // The driver has just been given the objects without it.
    write_characteristic_due_ = false;
    bus_.add_gun_write_characteristic();
    bus_.set_property(mock_gun::kPath, "org.bluez.Device1", "ServicesResolved", g_variant_new_boolean(TRUE));
  } else if (path == mock_gun::kWrite && method == "WriteValue") {
    GVariant* first = g_variant_get_child_value(args, 0);
    GVariant* value = g_variant_get_variant(first);
    g_variant_unref(first);
    std::string command;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
      command.assign(bytes, size);
    }
    g_variant_unref(value);
    {
      std::lock_guard lock(mutex_);
      written_.push_back(command);
    }
    answer(command);
  }
}

void BluezCalls::answer(const std::string& command) {
  static const std::vector<std::pair<std::string, std::string>> replies = {
      {"~V?\r\n", "V-1A2 quil\r\n"},  {"~N?\r\n", "N-Left\r\n"},   {"~CFG?\r\n", "CFG-3,1,FA0\r\n"},
      {"~A?\r\n", "A-1E\r\n"},        {"~AM?\r\n", "AM-3E8\r\n"}, {"~AW?\r\n", "AW-1,2,3\r\n"}};
  for (const auto& [asked, reply] : replies) {
    if (asked != command) continue;
    bus_.notify(reply);
    if (asked == "~AW?\r\n") {
      // Then a capture: one accelerometer and two gyroscope readings, the second
      // split across notifications, and its end.
      bus_.notify("GM-000A000B000C\r\nGY-000100020003\r\nGY-0004");
      bus_.notify("00050006\r\n");
      bus_.notify("GX-\r\n");
    }
  }
}

MainContextThread::MainContextThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
      }) {}

MainContextThread::~MainContextThread() {
  invoke([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainContextThread::invoke(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::promise<void> done;
  } call{&work, {}};
  auto finished = call.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) {
        auto* call = static_cast<Call*>(data);
        (*call->work)();
        call->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  finished.wait();
}

}  // namespace bk::test
