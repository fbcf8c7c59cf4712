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

#include "gun_adapter.h"
#include "isolated_network.h"
#include "mock_bluez.h"

namespace bk::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using bk::test::BluezCalls;
using bk::test::PrivateBus;
using bk::test::run_until;
using namespace bk::test::mock_gun;
using Calls = std::vector<std::pair<std::string, std::string>>;

// What the driver sends when a capture has ended.
const json kInactive = {{"cmd", "gm"}, {"active", false}};

class GunAdapterOnBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_NE(bus_->bus(), nullptr) << "no private bus";
  }
  void TearDown() override {
    calls_.reset();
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

  // Every call the driver makes on the mock from here on; a gun adapter answers them
  // when the case plays one.
  void watch_calls() { calls_ = std::make_unique<BluezCalls>(*bus_, plays()); }
  virtual BluezCalls::Plays plays() const { return BluezCalls::Plays::Nothing; }
  Calls calls() const { return calls_ ? calls_->calls() : Calls{}; }

  // A search on an adapter of the mock that runs until the gun's capture has ended.
  ::testing::AssertionResult search_until_capture_ends() {
    if (!bus_->start_bluez()) return ::testing::AssertionFailure() << "the mock BlueZ did not start";
    bus_->add_adapter();
    watch_calls();
    make_adapter();
    adapter_->start_search();
    if (run_until([&] { return std::ranges::find(gm_, kInactive) != gm_.end(); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log: " << testing::PrintToString(log_)
                                         << "\ncalls: " << testing::PrintToString(calls());
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<GunAdapter> adapter_;
  std::vector<json> gm_;
  std::vector<std::string> log_;
  std::unique_ptr<BluezCalls> calls_;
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
  EXPECT_EQ(calls(), (Calls{{"/", "GetManagedObjects"}}));
  EXPECT_TRUE(gm_.empty());
}

// A gun adapter in the mock: it appears when a scan starts (after another device), gets
// its services on connection, and answers each query the way the real one does.
class ScriptedGun : public GunAdapterOnBluez {
 protected:
  BluezCalls::Plays plays() const override { return BluezCalls::Plays::Gun; }
};

// The same adapter, whose service shows before its write characteristic does.
class SlowlyResolvedGun : public GunAdapterOnBluez {
 protected:
  BluezCalls::Plays plays() const override { return BluezCalls::Plays::GunResolvingSlowly; }
};

TEST_F(SlowlyResolvedGun, ServiceSeenWithoutItsWriteCharacteristicIsUsedOnceResolved) {
  ASSERT_TRUE(search_until_capture_ends());
  EXPECT_EQ(calls_->written().front(), "~V?\r\n");
  EXPECT_EQ(std::ranges::count_if(log_, [](const std::string& line) { return line.starts_with("Gun service"); }), 1);
}

TEST_F(ScriptedGun, FindsConnectsQueriesAndRelaysMotion) {
  ASSERT_TRUE(search_until_capture_ends());

  EXPECT_EQ(calls_->written(), (std::vector<std::string>{"~V?\r\n", "~N?\r\n", "~CFG?\r\n", "~A?\r\n", "~AM?\r\n", "~AW?\r\n"}));
  auto sample = [](int ax, int ay, int az, int gx, int gy, int gz) {
    return json{{"cmd", "gm"},
                {"samples", json::array({{{"ax", ax}, {"ay", ay}, {"az", az}, {"gx", gx}, {"gy", gy}, {"gz", gz}}})}};
  };
  EXPECT_EQ(gm_, (std::vector<json>{{{"cmd", "gm"}, {"register", true}},
                                    {{"cmd", "gm"}, {"active", true}},
                                    sample(10, 11, 12, 1, 2, 3),
                                    sample(10, 11, 12, 4, 5, 6),
                                    kInactive}));
  const GunSettings& settings = adapter_->settings();
  EXPECT_EQ(settings.versionNumber, 0x1A2);
  EXPECT_EQ(settings.unitName, "Left");
  EXPECT_EQ(settings.laserPulseLength, 30);
  EXPECT_EQ(settings.accelerometerSensitivity, 4000);
  EXPECT_EQ(settings.autoFireInterval, 30);
  EXPECT_EQ(settings.movementThreshold, 1000);
  EXPECT_EQ(settings.accelWeights, (std::vector<std::int64_t>{1, 2, 3}));

  // Only the named device is connected, after the scan stopped; notifications are on
  // before the first query.
  const Calls made = calls();
  auto position = [&](const std::string& path, const std::string& method) {
    return std::ranges::find(made, std::pair{path, method}) - made.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(made.size());
  EXPECT_EQ(position(kDecoyPath, "Connect"), end);
  EXPECT_LT(position(kAdapterPath, "StopDiscovery"), position(kPath, "Connect"));
  EXPECT_LT(position(kNotify, "StartNotify"), position(kWrite, "WriteValue"));
  EXPECT_TRUE(logged("Found bluetooth peripheral Headphones"));
  EXPECT_TRUE(logged("Found bluetooth peripheral ZIRazodiv"));
  EXPECT_TRUE(logged("Send command: ~V?"));

  // The adapter going away ends its registration with the agent.
  bus_->call(kPath, "org.bluez.Device1", "Disconnect", nullptr);
  const json unregister = {{"cmd", "gm"}, {"unregister", true}};
  ASSERT_TRUE(run_until([&] { return gm_.back() == unregister; })) << testing::PrintToString(log_);
  EXPECT_EQ(gm_.size(), 6u);
}

TEST_F(ScriptedGun, ASearchWaitsForTheAdapterToBePoweredOn) {
  ASSERT_TRUE(bus_->start_bluez()) << "the mock BlueZ did not start";
  bus_->add_adapter();
  bus_->set_property(kAdapterPath, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(FALSE));
  watch_calls();
  make_adapter();
  adapter_->start_search();
  ASSERT_TRUE(run_until([&] { return logged("is off"); })) << testing::PrintToString(log_);
  EXPECT_EQ(std::ranges::count(calls(), std::pair<std::string, std::string>{kAdapterPath, "StartDiscovery"}), 0);
  bus_->set_property(kAdapterPath, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(TRUE));
  ASSERT_TRUE(run_until([&] { return !calls_->written().empty(); })) << testing::PrintToString(log_);
  EXPECT_EQ(calls_->written().front(), "~V?\r\n");
}

}  // namespace
}  // namespace bk::shell
