// The USB watch on libudev against umockdev's fake sysfs and udev events (the program
// runs under umockdev-wrapper): heads present at start and heads coming and going give
// "simstate" requests, other devices none.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "isolated_network.h"
#include "usb_monitor.h"

namespace bk::shell {
namespace {

struct Request {
  std::uint32_t connection;
  std::string state;
  bool operator==(const Request&) const = default;
  friend void PrintTo(const Request& request, std::ostream* out) {
    *out << request.connection << ":" << request.state;
  }
};

class UsbMonitorOnUdev : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    testbed_ = umockdev_testbed_new();
    // The preload library stands between libudev and the real system; without it the
    // test would watch this machine's USB bus.
    const char* preload = g_getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::string_view(preload).find("umockdev") != std::string_view::npos)
        << "run this program under umockdev-wrapper";
    ASSERT_TRUE(umockdev_in_mock_environment());
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  void TearDown() override {
    monitor_.reset();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (testbed_ != nullptr) g_object_unref(testbed_);
  }

  std::string add_usb_device(const char* name, const char* vendor, const char* product, const char* label) {
    gchar* path = umockdev_testbed_add_device(testbed_, "usb", name, nullptr,
                                              // sysfs attributes
                                              "idVendor", vendor, "idProduct", product, "product", label, nullptr,
                                              // udev properties
                                              "DEVTYPE", "usb_device", "ID_VENDOR_ID", vendor, "ID_MODEL_ID",
                                              product, "ID_MODEL", label, nullptr);
    std::string syspath(path);
    g_free(path);
    return syspath;
  }

  void start() {
    monitor_ = std::make_unique<UsbMonitor>(
        [this](std::uint32_t connection, const std::string& text) {
          requests_.push_back({connection, nlohmann::json::parse(text).at("state")});
          if (requests_.size() >= wanted_) g_main_loop_quit(loop_);
        },
        [this](std::string_view line) { log_.emplace_back(line); });
    ASSERT_TRUE(monitor_->start());
  }

  // Runs the main loop until `count` requests in all have arrived, or a generous bound
  // has passed (then the comparison that follows shows what is missing).
  void run_until_requests(std::size_t count) {
    wanted_ = count;
    if (requests_.size() >= wanted_) return;
    const guint bound = g_timeout_add_seconds(
        15, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    g_main_loop_run(loop_);
    if (requests_.size() < wanted_) return;  // the bound ended it and has gone
    g_source_remove(bound);
  }

  void iterate_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  UMockdevTestbed* testbed_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<UsbMonitor> monitor_;
  std::vector<Request> requests_;
  std::vector<std::string> log_;
  std::size_t wanted_ = 0;
};

TEST_F(UsbMonitorOnUdev, HeadPresentAtStartIsReportedPlugged) {
  add_usb_device("1-3", "046d", "c31c", "Keyboard");
  const std::string head = add_usb_device("1-4", "10c4", "ea60", "CP2102 USB to UART");
  start();
  run_until_requests(1);
  EXPECT_EQ(requests_, (std::vector<Request>{{0, "plugged"}}));
  EXPECT_NE(std::ranges::find(log_, "deviceAdded [" + head + "]: CP2102 USB to UART (10c4:ea60)"), log_.end());
  EXPECT_NE(std::ranges::find_if(log_, [](const std::string& line) { return line.ends_with(": Keyboard (046d:c31c)"); }),
            log_.end());
}

TEST_F(UsbMonitorOnUdev, HeadInAndOutGivesPluggedThenUnplugged) {
  start();
  // Adding a device to the testbed sends its "add" event. Another device comes and
  // goes first; it must add nothing.
  const std::string keyboard = add_usb_device("1-3", "046d", "c31c", "Keyboard");
  iterate_pending();
  umockdev_testbed_uevent(testbed_, keyboard.c_str(), "remove");
  iterate_pending();
  umockdev_testbed_remove_device(testbed_, keyboard.c_str());

  const std::string head = add_usb_device("1-1", "0403", "d8b2", "BK head");
  iterate_pending();
  // Gone from sysfs before the event is read, as a pulled device is: its ids must come
  // from the properties the event carries.
  umockdev_testbed_uevent(testbed_, head.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, head.c_str());
  // A last head marks the end: anything the others caused would come before it.
  add_usb_device("1-2", "1a86", "7523", "USB Serial");
  run_until_requests(3);
  EXPECT_EQ(requests_, (std::vector<Request>{{0, "plugged"}, {0, "unplugged"}, {0, "plugged"}}));
  EXPECT_NE(std::ranges::find(log_, "deviceAdded [" + head + "]: BK head (0403:d8b2)"), log_.end());
  EXPECT_NE(std::ranges::find(log_, "deviceAdded [" + keyboard + "]: Keyboard (046d:c31c)"), log_.end());
}

}  // namespace
}  // namespace bk::shell
