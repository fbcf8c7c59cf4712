// What the agent receives from the gun adapter: "gm" commands for registration,
// capture state and samples, in the order the adapter's reports arrive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gun_assembly.h"
#include "gun_motion_relay.h"

namespace bk::shell {
namespace {

using nlohmann::json;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The expected form of one sample: accelerometer axes first, then gyro axes. Comparison is between
// JSON values, so key order does not matter.
json sample(int ax, int ay, int az, int gx, int gy, int gz) {
  return {{"ax", ax}, {"ay", ay}, {"az", az}, {"gx", gx}, {"gy", gy}, {"gz", gz}};
}

// A run of notifications and the full list of commands it should cause; an empty sent list means
// that the agent hears nothing.
struct RelayCase {
  const char* label;
  std::vector<std::string> notifications;  // "" stands for the adapter disconnecting
  std::vector<json> sent;
};

class GunRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(GunRelay, SendsGmCommands) {
  const RelayCase& c = GetParam();
  std::vector<json> sent;
  // The relay is the gun's delegate, so it is created first and outlives the gun. Each text it
  // sends is parsed at once, and text that is not valid JSON would throw and fail the case.
  GunMotionRelay relay([&](const std::string& text) { sent.push_back(json::parse(text)); });
  GunAssembly gun(&relay, {});
  for (const std::string& notification : c.notifications) {
    if (notification.empty()) {
      // The disconnect goes straight to the relay and does not pass through the gun.
      relay.disconnected();
    } else {
      (void)gun.receive(bytes_of(notification));
    }
  }
  EXPECT_EQ(sent, c.sent) << c.label;
}

const json kRegister = {{"cmd", "gm"}, {"register", true}};
const json kUnregister = {{"cmd", "gm"}, {"unregister", true}};
const json kActive = {{"cmd", "gm"}, {"active", true}};
const json kInactive = {{"cmd", "gm"}, {"active", false}};
// Each sample travels in a command of its own. json::array keeps the list an array even though it
// has a single element.
json samples(json one) { return {{"cmd", "gm"}, {"samples", json::array({std::move(one)})}}; }

// The first gyro sample of a capture sends "active" before the sample itself; the GM message ahead
// of it sends nothing. Two GY messages in one notification still give two commands. GX sends
// "active": false, after which the next sample starts a new capture. A disconnect undoes only what
// was announced, the capture first and then the registration, so it is silent when neither is
// open.
INSTANTIATE_TEST_SUITE_P(
    Streams, GunRelay,
    ::testing::Values(
        RelayCase{"settings replies send nothing", {"V-1\r\n", "N-Gun\r\n", "CFG-2,1,1B58\r\n", "A-1\r\n", "AM-1\r\n"}, {}},
        RelayCase{"weights register the device", {"AW-0,5,A\r\n"}, {kRegister}},
        RelayCase{"a capture",
                  {"GM-000A000B000C\r\n", "GY-000100020003\r\nGY-000400050006\r\n", "GX-\r\n"},
                  {kActive, samples(sample(10, 11, 12, 1, 2, 3)), samples(sample(10, 11, 12, 4, 5, 6)), kInactive}},
        RelayCase{"two captures each start active",
                  {"GY-000100020003\r\nGX-\r\n", "GY-000100020003\r\n"},
                  {kActive, samples(sample(0, 0, 0, 1, 2, 3)), kInactive, kActive,
                   samples(sample(0, 0, 0, 1, 2, 3))}},
        RelayCase{"disconnect in a capture ends it and unregisters",
                  {"AW-0,5,A\r\n", "GY-000100020003\r\n", ""},
                  {kRegister, kActive, samples(sample(0, 0, 0, 1, 2, 3)), kInactive, kUnregister}},
        RelayCase{"disconnect before registering says nothing", {"V-1\r\n", ""}, {}},
        RelayCase{"a second disconnect says nothing more", {"AW-0,5,A\r\n", "", ""}, {kRegister, kUnregister}}));

// Compares the exact text, which the parsed comparison above cannot do. nlohmann::json keeps
// object keys sorted by default, so "active" comes before "cmd" here whatever order they were set
// in.
TEST(GmCommands, AreCompactJson) {
  EXPECT_EQ(gm_register(), R"({"cmd":"gm","register":true})");
  EXPECT_EQ(gm_active(false), R"({"active":false,"cmd":"gm"})");
  EXPECT_EQ(gm_samples({{{1, 2, 3}, {65535, 0, 7}}}),
            R"({"cmd":"gm","samples":[{"ax":1,"ay":2,"az":3,"gx":65535,"gy":0,"gz":7}]})");
}

}  // namespace
}  // namespace bk::shell
