// The computer's own WiFi against python3-dbusmock's NetworkManager on a private bus: a
// join is reported connected only once NetworkManager says the connection is activated,
// the connection it adds stays in memory, and a scan names each network's security.
// Each case is a process of its own, so the system bus the agent's code opens is the
// private one.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "agent_session.h"
#include "child_process.h"
#include "isolated_network.h"
#include "temp_dir.h"
#include "vorn/host_wifi.h"

namespace bk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kMockPath = "/org/freedesktop";  // where the template's own methods are
constexpr const char* kDbusMock = "org.freedesktop.DBus.Mock";
// The interface that holds an activation's State, the property settle_pending_activation() writes
// to end a join.
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr std::uint32_t kDisconnected = 30;  // NMDeviceState
constexpr const char* kDevicePassword = "not-a-real-secret";

// Starts a bus daemon, then the mock on it, for each case. The order matters: the variable that
// redirects the system bus is set before any join or scan, and the mock needs a listening daemon
// to attach to.
class HostWifi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "daemon");
    std::filesystem::create_directories(dir_ / "mock");
    address_ = "unix:path=" + (dir_ / "bus").string();
    daemon_ = std::make_unique<ChildProcess>(
        DBUS_DAEMON_PROGRAM,
        std::vector<std::string>{"--session", "--nofork", "--address=" + address_, "--print-address=1"},
        dir_ / "daemon");
    // The daemon prints its address on descriptor 1, so seeing "unix:" there is the sign that
    // clients can connect.
    ASSERT_TRUE(daemon_->wait_for_output("unix:", 10000ms));
    // Before anything in this process opens the system bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    GError* error = nullptr;
    // A connection of the test's own, apart from the one the tested code opens. The first flag
    // does the client's side of the authentication, the second sends the Hello that a message bus
    // expects before it routes calls.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << error->message;
    // "--system" makes the mock take its name on the system bus, which the variable in its
    // environment points at the private daemon. "-l" writes the log that calls() reads.
    mock_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "--template", "networkmanager", "--system", "-l",
                                 (dir_ / "calls.log").string()},
        dir_ / "mock", std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    // A started process is not yet on the bus, so the first call waits until the name has an
    // owner. On a timeout the mock's error output says why.
    ASSERT_TRUE(eventually([&] { return has_owner(kNm); })) << mock_->err();
  }

  void TearDown() override {
    // Still null when SetUp stopped before connecting. The daemon is alive here, since members are
    // destroyed only after TearDown.
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Polls every 20 ms for up to 20 s. The condition is tested before the deadline, so it runs at
  // least once and a late success still counts.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool has_owner(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed query counts as "not owned", which lets the polling in SetUp carry on.
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // A call on the mock NetworkManager; a failure fails the test. The reply, or null.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* arguments,
                 const char* reply_type = nullptr) {
    GError* error = nullptr;
    // The call takes over the floating reference of a freshly built arguments, so callers do not
    // release it. With a null reply_type, a reply of whatever type is accepted.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kNm, path.c_str(), interface, method, arguments,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << method << " on " << path << ": " << error->message;
      g_error_free(error);
    }
    // The caller owns the reply and has to unref it.
    return reply;
  }
  std::string call_for_text(const std::string& path, const char* interface, const char* method, GVariant* arguments) {
    GVariant* reply = call(path, interface, method, arguments, "(s)");
    // The failure is already recorded by call(); the empty string lets a caller such as
    // add_access_point() notice it.
    if (reply == nullptr) return "";
    const gchar* text = nullptr;
    // "&s" borrows the text from inside reply, so it is copied before the unref frees it.
    g_variant_get(reply, "(&s)", &text);
    std::string copy(text);
    g_variant_unref(reply);
    return copy;
  }

  std::string add_wifi_device() {
    // Gives back the new device's object path, which add_access_point() and the removal of active
    // connections need.
    return call_for_text(kMockPath, kDbusMock, "AddWiFiDevice", g_variant_new("(ssu)", "wlan0", "wlan0", kDisconnected));
  }
  void add_access_point(const std::string& device, const char* name, const char* ssid, std::uint32_t security) {
    // The 2437 is a frequency in MHz and the 80 a strength: the scan case expects them back as
    // channel "6", since (2437 - 2407) / 5 = 6, and rssi "80".
    const std::string path = call_for_text(
        kMockPath, kDbusMock, "AddAccessPoint",
        g_variant_new("(ssssuuuyu)", device.c_str(), name, ssid, "00:11:22:33:44:55", 2u, 2437u, 54000u,
                      static_cast<guchar>(80), security));
    EXPECT_FALSE(path.empty());
  }

  // ActivateConnection as NetworkManager answers it: the activation has only started.
  void activations_start_pending() {
    // Python that the mock runs for each ActivateConnection call. Its args are the connection, the
    // device and the specific object, and ret becomes the reply. State 1 is "activating", so the
    // caller gets a path back while the outcome is still open.
    const char* code =
        "ret = self.AddActiveConnection([args[1]], args[0], args[2], 'pending', dbus.UInt32(1))";
    g_variant_unref(call(kNmPath, kDbusMock, "AddMethod",
                         g_variant_new("(sssss)", kNm, "ActivateConnection", "ooo", "o", code)));
  }
  std::vector<std::string> active_connections() {
    GVariant* reply = call(kNmPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kNm, "ActiveConnections"), "(v)");
    std::vector<std::string> paths;
    if (reply == nullptr) return paths;
    GVariant* list = nullptr;
    // The property arrives wrapped in a variant. Unwrapping yields a second reference, so list and
    // reply are both released, after the borrowed paths have been copied out.
    g_variant_get(reply, "(v)", &list);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    g_variant_unref(list);
    g_variant_unref(reply);
    return paths;
  }
  // Once the activation is under way, NetworkManager moves it to state.
  void settle_pending_activation(std::uint32_t state) {
    // The join runs in another thread or process, so its activation may not exist yet. Without
    // this wait front() below could be called on an empty list.
    ASSERT_TRUE(eventually([&] { return !active_connections().empty(); }));
    // Relies on one activation being present at a time, which is why the looping cases remove
    // theirs before the next round.
    const std::string path = active_connections().front();
    g_variant_unref(call(kMockPath, kDbusMock, "SetProperty",
                         g_variant_new("(sssv)", path.c_str(), kActive, "State", g_variant_new_uint32(state))));
  }

  // The mock's log of the calls made on it.
  std::string calls() const {
    // Read afresh on each call, so the text covers what the mock has logged up to now.
    std::ifstream in(dir_ / "calls.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared first and so destroyed last: both child processes work in directories below it, and
  // the bus socket is in it too.
  TempDir dir_;
  std::string address_;
  // Comes before mock_, so the mock is destroyed first, while its bus still exists.
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> mock_;
  GDBusConnection* bus_ = nullptr;
};

TEST_F(HostWifi, AJoinActivatedAtOnceIsConnectedAndItsConnectionIsNotSaved) {
  add_access_point(add_wifi_device(), "vorn", "VORN-1234", 0x100);
  const auto joined = vorn::join_host_network("VORN-1234", kDevicePassword);
  // Two levels of result: no value means an error, while a join that merely did not succeed has a
  // value with connected false and a reason.
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_TRUE(joined->connected) << joined->reason;
  const std::string log = calls();
  EXPECT_NE(log.find("AddConnectionUnsaved"), std::string::npos) << log;
  // This text is also part of "AddAndActivateConnection"; the check below rules that call out, so
  // together they show that the plain call was made.
  EXPECT_NE(log.find("ActivateConnection"), std::string::npos) << log;
  // Neither of the calls that save the connection to disk.
  EXPECT_EQ(log.find("AddAndActivateConnection"), std::string::npos) << log;
  // The spaces on both sides keep "AddConnectionUnsaved" from matching.
  EXPECT_EQ(log.find(" AddConnection "), std::string::npos) << log;
}

TEST_F(HostWifi, AJoinIsConnectedOnlyOnceTheActivationEnds) {
  struct Case {
    const char* name;
    std::uint32_t final_state;  // NMActiveConnectionState
    bool connected;
    const char* reason;
  };
  const Case cases[] = {
      {"activated", 2, true, ""},
      {"deactivated", 4, false, "NetworkManager could not activate the connection"},
      {"deactivating", 3, false, "NetworkManager could not activate the connection"},
  };
  const std::string device = add_wifi_device();
  add_access_point(device, "vorn", "VORN-1234", 0x100);
  // Has to precede the first join, because the mock's own ActivateConnection activates at once and
  // would leave nothing to settle.
  activations_start_pending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The join blocks until the activation ends, so it gets a thread of its own while this one
    // plays NetworkManager and ends it.
    auto join = std::async(std::launch::async, [] { return vorn::join_host_network("VORN-1234", kDevicePassword); });
    settle_pending_activation(c.final_state);
    const auto joined = join.get();
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(joined->connected, c.connected) << joined->reason;
    EXPECT_EQ(joined->reason, c.reason);
    // Clears the list so that the next round settles its own activation and not this one. The loop
    // walks a copy of the paths, so removing while iterating is fine.
    for (const auto& path : active_connections()) {
      g_variant_unref(call(kMockPath, kDbusMock, "RemoveActiveConnection", g_variant_new("(ss)", device.c_str(), path.c_str())));
    }
  }
  // The connections that did not come up were taken out again.
  const std::string log = calls();
  std::size_t deletes = 0;
  // The leading space ties the match to the start of a method name in the log. Of three joins,
  // "deactivated" and "deactivating" fail, hence two deletes; the activated one keeps its
  // connection.
  for (auto at = log.find(" Delete"); at != std::string::npos; at = log.find(" Delete", at + 1)) ++deletes;
  EXPECT_EQ(deletes, 2u) << log;
}

// What a page hears: the agent's "wificonnect" event follows the activation's end.
TEST_F(HostWifi, ThePageHearsConnectedOnlyForAnActivatedJoin) {
  BK_REQUIRE_ISOLATED_NETWORK();
  const std::string device = add_wifi_device();
  add_access_point(device, "vorn", "VORN-1234", 0x100);
  activations_start_pending();
  // Different from the other cases' password, and searched for in two logs at the end: absent from
  // the agent's, present in the mock's.
  const std::string password = "ap-secret-731";
  // The agent is a separate process, so the private bus address is handed to it explicitly.
  AgentSession session("0x600", {"--only-extra-ports"}, WsOptions{}, nlohmann::json({{"vorn_ap_password", password}}).dump(),
                       {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  ASSERT_TRUE(session.started());
  // Waits for a message with this action, passing over others the agent may send meanwhile.
  const auto joined = [&] {
    return session.client().wait_for([](const nlohmann::json& v) { return v.value("action", "") == "wificonnect"; },
                                      30s);
  };
  struct Case {
    std::uint32_t final_state;
    nlohmann::json event;
  };
  // The failure comes first, so the second round also shows that a failed join does not spoil a
  // later one.
  const Case cases[] = {
      {4, {{"response", "vorn"}, {"action", "wificonnect"}, {"connected", false},
           {"reason", "NetworkManager could not activate the connection"}}},
      {2, {{"response", "vorn"}, {"action", "wificonnect"}, {"connected", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_state);
    ASSERT_TRUE(session.client().send(R"({"cmd":"vorn","wificonnect":"VORN-1234"})"));
    settle_pending_activation(c.final_state);
    // Compares the whole object: an extra key fails too, so a successful join must carry no
    // "reason".
    EXPECT_EQ(joined(), c.event) << session.agent().log();
    for (const auto& path : active_connections()) {
      g_variant_unref(call(kMockPath, kDbusMock, "RemoveActiveConnection", g_variant_new("(ss)", device.c_str(), path.c_str())));
    }
  }
  EXPECT_EQ(session.agent().log().find(password), std::string::npos);
  // It went where the join needs it: to NetworkManager.
  EXPECT_NE(calls().find(password), std::string::npos);
}

TEST_F(HostWifi, AnActivationThatNeverEndsIsNotConnectedAfterTheBound) {
  add_access_point(add_wifi_device(), "vorn", "VORN-1234", 0x100);
  activations_start_pending();
  // Nothing settles this activation, so only the 1 s bound passed here can end the join, and the
  // reason quotes that bound.
  const auto joined = vorn::join_host_network("VORN-1234", kDevicePassword, 1s);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_FALSE(joined->connected);
  EXPECT_EQ(joined->reason, "the connection was not activated within 1 s");
}

TEST_F(HostWifi, WithoutAWifiDeviceTheJoinSaysSo) {
  const auto joined = vorn::join_host_network("VORN-1234", kDevicePassword);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_FALSE(joined->connected);
  EXPECT_EQ(joined->reason, "this computer has no WiFi device");
  // Without a device the join stops before it adds a connection, so there is nothing to clean up.
  EXPECT_EQ(calls().find("AddConnectionUnsaved"), std::string::npos);
}

TEST_F(HostWifi, AScanNamesEachNetworksSecurity) {
  const std::string device = add_wifi_device();
  // NM_802_11_AP_SEC_* flags: none, PSK, SAE, PSK and SAE.
  add_access_point(device, "open", "Open-Range", 0);
  add_access_point(device, "wpa2", "Clubhouse", 0x100);
  add_access_point(device, "wpa3", "Range-WPA3", 0x400);
  add_access_point(device, "both", "Range-Mixed", 0x500);
  const auto networks = vorn::scan_host_networks();
  ASSERT_TRUE(networks.has_value()) << networks.error();
  std::map<std::string, std::string> security;
  for (const auto& network : *networks) {
    security[network.ssid] = network.security;
    EXPECT_EQ(network.channel, "6");
    EXPECT_EQ(network.rssi, "80");
  }
  // Equality of the whole map catches a missing or an additional network. The mixed one carries
  // 0x100 | 0x400 = 0x500 and is named by the stronger of the two, "WPA3".
  EXPECT_EQ(security, (std::map<std::string, std::string>{{"Open-Range", "Open"},
                                                           {"Clubhouse", "WPA2"},
                                                           {"Range-WPA3", "WPA3"},
                                                           {"Range-Mixed", "WPA3"}}));
}

}  // namespace
}  // namespace bk::test
