// The gun adapter driver against a mock BlueZ (python-dbusmock's bluez5 template) on a
// private bus of its own: discovery by name, connection, the gun service's
// notifications, the query chain and the motion stream becoming "gm" commands; and
// what happens without BlueZ or without an adapter.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "gun_adapter.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace bk::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// BlueZ builds a device's object path from its adapter and address, with the colons turned into
// underscores: AA:BB:CC:DD:EE:FF on hci0 becomes hci0/dev_AA_BB_CC_DD_EE_FF. The paths here must
// match the addresses that ScriptedGun hands to the mock, or its calls would go to objects that do
// not exist.
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kGunAddress = "AA:BB:CC:DD:EE:FF";
constexpr const char* kGunPath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
constexpr const char* kDecoyPath = "/org/bluez/hci0/dev_11_22_33_44_55_66";
// The service path comes first because the two characteristic paths are built from it during
// initialization, in order of definition.
const std::string kService = std::string(kGunPath) + "/service0020";
const std::string kNotify = kService + "/char0021";
const std::string kWrite = kService + "/char0023";

// Puts a 16-bit id into the Bluetooth base UUID, the long form BlueZ reports: 0x2B10 gives
// "00002b10-0000-1000-8000-00805f9b34fb". That is 36 characters and a terminator, which fit the
// buffer.
std::string uuid16(std::uint16_t id) {
  char text[40];
  std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", id);
  return text;
}

// The bytes are copied into a variant of type "ay", so the view need not outlive the call. The
// result is a floating reference, taken over by the container it is added to.
GVariant* byte_array(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Runs the default main context until done() holds or the bound passes.
bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
  bool expired = false;
  // The loop blocks in each iteration until something happens, so the timer is also what wakes it
  // when nothing else does.
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(bound.count()), [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired has removed itself and must not be removed again. One still pending has
  // to go, as it would later write to a local variable that no longer exists.
  if (!expired) g_source_remove(timer);
  // Asked once more instead of returning !expired, so a condition met in the same iteration as the
  // timeout still counts.
  return done();
}

// A private bus, and (when asked) a mock BlueZ on it.
class PrivateBus {
 public:
  // Starts a bus daemon on a socket in the temporary folder and connects to it. On any failure
  // bus_ stays null, which the fixture's SetUp turns into a failed test.
  PrivateBus() {
    std::filesystem::create_directories(dir_ / "daemon");
    address_ = "unix:path=" + (dir_ / "bus").string();
    daemon_ = std::make_unique<bk::test::ChildProcess>(
        DBUS_DAEMON_PROGRAM, std::vector<std::string>{"--session", "--nofork", "--address=" + address_, "--print-address=1"},
        dir_ / "daemon");
    // The daemon prints its address once it is listening, so connecting after this line does not
    // race with its start.
    if (!daemon_->wait_for_output("unix:", 10000ms)) return;
    GError* error = nullptr;
    // This connection is opened by address, so it is separate from the desktop's shared buses. The
    // message bus flag makes it register with the daemon, without which it could not call names or
    // receive their signals.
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
  // The connection is released before the members are destroyed. They then go in reverse order:
  // the mock, the daemon, and last the folder with the socket.
  ~PrivateBus() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  bool start_bluez() {
    std::filesystem::create_directories(dir_ / "bluez");
    // The mock is told to use the system bus, where BlueZ normally lives, and the environment
    // variable points that bus at the private daemon.
    bluez_ = std::make_unique<bk::test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--template", "bluez5", "--system"},
        dir_ / "bluez", std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    bool appeared = false;
    // Watching the name covers both cases: it reports an owner that is already there as well as
    // one that appears later. The callback arrives through the main context, which run_until keeps
    // turning.
    const guint watch = g_bus_watch_name_on_connection(
        bus_, "org.bluez", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        nullptr, &appeared, nullptr);
    const bool started = run_until([&] { return appeared; });
    // The watch must end before returning because its callback writes to the local flag.
    g_bus_unwatch_name(watch);
    return started;
  }

  // A call on the mock BlueZ; a failure fails the test.
  void call(const std::string& path, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.bluez", path.c_str(), interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) {
      ADD_FAILURE() << method << " on " << path << ": " << error->message;
      g_error_free(error);
    }
  }

  // Builds a mock object with the given flag as its one capability. Each method entry holds name,
  // input signature, output signature and code; with empty code a call does nothing by itself but
  // is still reported by the mock, which is how the test sees it.
  void add_characteristic(const std::string& path, std::uint16_t id, const char* flag) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(uuid16(id).c_str()));
    g_variant_builder_add(&properties, "{sv}", "Service", g_variant_new_object_path(kService.c_str()));
    // The value starts empty, so the first notify() is a real change.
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

  // The gun service as BlueZ shows it once a connected device's services are resolved.
  void add_gun_service() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "UUID", g_variant_new_string(uuid16(0x2B00).c_str()));
    g_variant_builder_add(&properties, "{sv}", "Device", g_variant_new_object_path(kGunPath));
    g_variant_builder_add(&properties, "{sv}", "Primary", g_variant_new_boolean(TRUE));
    // A null builder stands for an empty method list, since the service itself is not called. The
    // service is added before the characteristics that refer to it.
    call("/", "org.freedesktop.DBus.Mock", "AddObject",
         g_variant_new("(ssa{sv}a(ssss))", kService.c_str(), "org.bluez.GattService1", &properties, nullptr));
    add_characteristic(kNotify, 0x2B10, "notify");
    add_characteristic(kWrite, 0x2B11, "write-without-response");
  }

  // The mock stores the new value and sends PropertiesChanged, the signal through which BlueZ
  // clients learn of changes.
  void set_property(const std::string& path, const char* interface, const char* name, GVariant* value) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", name, value);
    call(path, "org.freedesktop.DBus.Mock", "UpdateProperties", g_variant_new("(sa{sv})", interface, &properties));
  }

  // BlueZ delivers a notification as a change of the characteristic's Value property, so setting
  // that property is all it takes to play the device's side.
  void notify(std::string_view bytes) {
    set_property(kNotify, "org.bluez.GattCharacteristic1", "Value", byte_array(bytes));
  }

  const std::string& address() const { return address_; }
  GDBusConnection* bus() const { return bus_; }

 private:
  // The folder is declared first and so destroyed last, after the processes whose socket and
  // working folders are in it.
  bk::test::TempDir dir_;
  std::string address_;
  std::unique_ptr<bk::test::ChildProcess> daemon_;
  std::unique_ptr<bk::test::ChildProcess> bluez_;
  GDBusConnection* bus_ = nullptr;
};

// Records what the driver does from both sides: the commands it emits and the lines it logs come
// from its callbacks, the calls it makes come from the mock's signals. Everything arrives on the
// default main context, so tests wait with run_until and need no locks.
class GunAdapterOnBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_NE(bus_->bus(), nullptr) << "no private bus";
  }
  // Runs even when SetUp stopped early, hence the null checks. The subscriptions hold a pointer to
  // this fixture and go first; the adapter goes before the bus it is connected to.
  void TearDown() override {
    if (bus_ && bus_->bus() != nullptr) {
      for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_->bus(), id);
    }
    adapter_.reset();
    bus_.reset();
  }

  void make_adapter() {
    // Commands are parsed on arrival, so tests compare JSON values and not spelling. Log lines are
    // copied because only a view is passed in.
    adapter_ = std::make_unique<GunAdapter>(
        [this](const std::string& text) { gm_.push_back(json::parse(text)); },
        GunAdapter::Options{bus_->address(), [this](std::string_view line) { log_.emplace_back(line); }, 250ms});
  }

  bool logged(std::string_view text) const {
    return std::ranges::any_of(log_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Every call the driver makes on the mock, as (object path, method).
  void watch_calls() {
    // The mock emits MethodCalled from the object that was called. The null path subscribes to all
    // objects, and the path the handler receives tells them apart.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_->bus(), "org.bluez", "org.freedesktop.DBus.Mock", "MethodCalled", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          const gchar* method = nullptr;
          GVariant* args = nullptr;
          // "&s" borrows the method name from the parameters, while "@av" returns a new reference
          // to the arguments that must be released after the call.
          g_variant_get(parameters, "(&s@av)", &method, &args);
          static_cast<GunAdapterOnBluez*>(data)->called(path, method, args);
          g_variant_unref(args);
        },
        this, nullptr));
  }

  // The mock's side of the story; overridden per test.
  virtual void called(const std::string& path, const std::string& method, GVariant* args) {
    // Calls are kept in the order they were reported, which lets tests compare positions. An
    // override must call this version too, or those checks would find nothing.
    calls_.emplace_back(path, method);
    (void)args;
  }

  // The containers below are filled by callbacks during the test, and each keeps arrival order.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<GunAdapter> adapter_;
  std::vector<guint> subscriptions_;
  std::vector<json> gm_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

TEST_F(GunAdapterOnBluez, WithoutBluezTheSearchOnlyLogsWhy) {
  make_adapter();
  adapter_->start_search();
  ASSERT_TRUE(run_until([&] { return logged("BlueZ is not on the bus"); })) << testing::PrintToString(log_);
  // Nothing is stuck: asking again tries again.
  adapter_->start_search();
  // logged() is already true from the first search, so the second is recognized by counting two
  // such lines.
  ASSERT_TRUE(run_until([&] {
    return std::ranges::count_if(log_, [](const std::string& line) { return line.find("BlueZ is not on the bus") != std::string::npos; }) == 2;
  }));
  EXPECT_TRUE(gm_.empty());
}

TEST_F(GunAdapterOnBluez, WithoutAdapterTheSearchOnlyLogsWhy) {
  ASSERT_TRUE(bus_->start_bluez()) << "the mock BlueZ did not start";
  watch_calls();
  make_adapter();
  adapter_->start_search();
  ASSERT_TRUE(run_until([&] { return logged("no Bluetooth adapter"); })) << testing::PrintToString(log_);
  // The driver only looked.
  EXPECT_EQ(calls_, (std::vector<std::pair<std::string, std::string>>{{"/", "GetManagedObjects"}}));
  EXPECT_TRUE(gm_.empty());
}

// A gun adapter in the mock: it appears when a scan starts (after another device), gets
// its services on connection, and answers each query the way the real one does.
class ScriptedGun : public GunAdapterOnBluez {
 protected:
  // Plays BlueZ and the device together, one driver call at a time: scanning makes devices appear,
  // connecting makes services appear, and writing a query brings its reply. The driver has to take
  // each step itself for the next one to happen.
  void called(const std::string& path, const std::string& method, GVariant* args) override {
    GunAdapterOnBluez::called(path, method, args);
    if (path == kAdapterPath && method == "StartDiscovery") {
      // The decoy comes first, so a driver that took the first device found would connect to the
      // wrong one.
      bus_->call("/org/bluez", "org.bluez.Mock", "AddDevice", g_variant_new("(sss)", "hci0", "11:22:33:44:55:66", "Headphones"));
      bus_->call("/org/bluez", "org.bluez.Mock", "AddDevice", g_variant_new("(sss)", "hci0", kGunAddress, "ZIRazodiv"));
    } else if (path == kGunPath && method == "Connect") {
      // The objects must exist before ServicesResolved turns true, since a client looks for them
      // once it sees that property.
      bus_->add_gun_service();
      bus_->set_property(kGunPath, "org.bluez.Device1", "ServicesResolved", g_variant_new_boolean(TRUE));
    } else if (path == kWrite && method == "WriteValue") {
      // The arguments arrive as an array of variants, so the first child still has to be unwrapped
      // to reach the bytes. Both calls return references of their own that must be released.
      GVariant* first = g_variant_get_child_value(args, 0);
      GVariant* value = g_variant_get_variant(first);
      g_variant_unref(first);
      std::string command;
      // Anything other than a byte array leaves the command empty. It is still recorded, so it
      // would show up in the comparison of written commands, and it matches no reply.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
        command.assign(bytes, size);
      }
      g_variant_unref(value);
      written_.push_back(command);
      answer(command);
    }
  }

  void answer(const std::string& command) {
    // Replies to the driver's queries, each ended by CR LF. Several carry hexadecimal numbers,
    // which the test compares with decimal settings.
    static const std::vector<std::pair<std::string, std::string>> replies = {
        {"~V?\r\n", "V-1A2 quil\r\n"},  {"~N?\r\n", "N-Left\r\n"},   {"~CFG?\r\n", "CFG-3,1,FA0\r\n"},
        {"~A?\r\n", "A-1E\r\n"},        {"~AM?\r\n", "AM-3E8\r\n"}, {"~AW?\r\n", "AW-1,2,3\r\n"}};
    for (const auto& [asked, reply] : replies) {
      if (asked != command) continue;
      bus_->notify(reply);
      if (asked == "~AW?\r\n") {
        // Then a capture: one accelerometer and two gyroscope readings, the second
        // split across notifications, and its end.
        bus_->notify("GM-000A000B000C\r\nGY-000100020003\r\nGY-0004");
        bus_->notify("00050006\r\n");
        bus_->notify("GX-\r\n");
      }
    }
  }

  std::vector<std::string> written_;
};

TEST_F(ScriptedGun, FindsConnectsQueriesAndRelaysMotion) {
  ASSERT_TRUE(bus_->start_bluez()) << "the mock BlueZ did not start";
  bus_->call("/org/bluez", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci0", "bkshell-test"));
  watch_calls();
  make_adapter();
  adapter_->start_search();

  const json inactive = {{"cmd", "gm"}, {"active", false}};
  // The inactive command is sent at the end of the capture, so once it is there the earlier
  // commands are in gm_ too.
  ASSERT_TRUE(run_until([&] { return std::ranges::find(gm_, inactive) != gm_.end(); }))
      << "log: " << testing::PrintToString(log_) << "\ncalls: " << testing::PrintToString(calls_);

  // One query is sent for each reply, in this order; the mock answers a query only after it has
  // been written.
  EXPECT_EQ(written_, (std::vector<std::string>{"~V?\r\n", "~N?\r\n", "~CFG?\r\n", "~A?\r\n", "~AM?\r\n", "~AW?\r\n"}));
  auto sample = [](int ax, int ay, int az, int gx, int gy, int gz) {
    return json{{"cmd", "gm"},
                {"samples", json::array({{{"ax", ax}, {"ay", ay}, {"az", az}, {"gx", gx}, {"gy", gy}, {"gz", gz}}})}};
  };
  // Each gyroscope reading gives one sample, combined with the latest accelerometer reading. One
  // GM line and two GY lines therefore give two samples that share 10, 11, 12.
  EXPECT_EQ(gm_, (std::vector<json>{{{"cmd", "gm"}, {"register", true}},
                                    {{"cmd", "gm"}, {"active", true}},
                                    sample(10, 11, 12, 1, 2, 3),
                                    sample(10, 11, 12, 4, 5, 6),
                                    inactive}));
  const GunSettings& settings = adapter_->settings();
  // The replies are read as hexadecimal: "V-1A2" gives 0x1A2, FA0 in the "CFG" reply gives 4000
  // and 3E8 in the "AM" reply gives 1000.
  EXPECT_EQ(settings.versionNumber, 0x1A2);
  EXPECT_EQ(settings.unitName, "Left");
  EXPECT_EQ(settings.laserPulseLength, 30);
  EXPECT_EQ(settings.accelerometerSensitivity, 4000);
  EXPECT_EQ(settings.autoFireInterval, 30);
  EXPECT_EQ(settings.movementThreshold, 1000);
  EXPECT_EQ(settings.accelWeights, (std::vector<std::int64_t>{1, 2, 3}));

  // Only the named device is connected, after the scan stopped; notifications are on
  // before the first query.
  auto position = [&](const std::string& path, const std::string& method) {
    // A call that was not made gets the position past the last one. That is how the decoy check
    // below works, and it also makes a missing StopDiscovery or StartNotify fail its comparison.
    return std::ranges::find(calls_, std::pair{path, method}) - calls_.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(calls_.size());
  EXPECT_EQ(position(kDecoyPath, "Connect"), end);
  EXPECT_LT(position(kAdapterPath, "StopDiscovery"), position(kGunPath, "Connect"));
  EXPECT_LT(position(kNotify, "StartNotify"), position(kWrite, "WriteValue"));
  // The decoy was seen and logged, so its missing Connect is a choice by name and not a device
  // overlooked.
  EXPECT_TRUE(logged("Found bluetooth peripheral Headphones"));
  EXPECT_TRUE(logged("Found bluetooth peripheral ZIRazodiv"));
  EXPECT_TRUE(logged("Send command: ~V?"));

  // The adapter going away ends its registration with the agent.
  bus_->call(kGunPath, "org.bluez.Device1", "Disconnect", nullptr);
  const json unregister = {{"cmd", "gm"}, {"unregister", true}};
  ASSERT_TRUE(run_until([&] { return gm_.back() == unregister; })) << testing::PrintToString(log_);
  // The five commands of the capture plus the unregister: the disconnect added nothing else.
  EXPECT_EQ(gm_.size(), 6u);
}

TEST_F(ScriptedGun, ASearchWaitsForTheAdapterToBePoweredOn) {
  ASSERT_TRUE(bus_->start_bluez()) << "the mock BlueZ did not start";
  bus_->call("/org/bluez", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci0", "bkshell-test"));
  // Switched off before the adapter object is created, so the driver meets this state on its first
  // look.
  bus_->set_property(kAdapterPath, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(FALSE));
  watch_calls();
  make_adapter();
  adapter_->start_search();
  ASSERT_TRUE(run_until([&] { return logged("is off"); })) << testing::PrintToString(log_);
  EXPECT_EQ(std::ranges::count(calls_, std::pair<std::string, std::string>{kAdapterPath, "StartDiscovery"}), 0);
  // There is no second start_search(): the driver has to notice the property change and carry on
  // with the pending search.
  bus_->set_property(kAdapterPath, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(TRUE));
  // A written query comes at the end of the chain of scan, connection and notifications, so it
  // shows that the whole search went through after power came on.
  ASSERT_TRUE(run_until([&] { return !written_.empty(); })) << testing::PrintToString(log_);
  EXPECT_EQ(written_.front(), "~V?\r\n");
}

}  // namespace
}  // namespace bk::shell
