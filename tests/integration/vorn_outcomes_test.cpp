// The Vorn's operations run on a worker of their own, in the order they came: another
// client is answered while one waits on the device or the network, a command never
// overtakes (or breaks into) the operation before it, a stop ends them, and each request
// that cannot be carried out says why.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorn_fixture.h"

namespace bk::test {
namespace {

// Asks again, briefly apart, until the condition holds or 10 s have passed: for states of
// the emulator that no event announces.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(Vorn, StillImagesWaitOnTheWorkerWhileOthersAreAnsweredAndWhatFollowsWaitsBehind) {
  start();
  connect_device();
  ASSERT_TRUE(emulator_->control("hold-images on"));
  ASSERT_TRUE(send({{"still", "wall"}, {"action", "angles"}}));
  // Both about the image the still brings, so both must wait for it.
  ASSERT_TRUE(send({{"angles", "wall"}}));
  ASSERT_TRUE(send({{"image", "wall"}}));

  auto other = session_->join();
  ASSERT_TRUE(other.client);
  ASSERT_TRUE(other.client->send(R"(["info"])"));
  ASSERT_TRUE(other.client->wait_for_response("info!!").has_value()) << log();
  // Answered while the device had answered no image request: the still was still waiting.
  EXPECT_TRUE(emulator_->control_answer("images").ends_with(" answered 0"));

  ASSERT_TRUE(emulator_->control("hold-images off"));
  // "image" and "angles" reach every client through the loop, in the order they were
  // posted; "imagedata" is a reply, which may overtake them on the way.
  std::map<std::string, json> seen;
  std::vector<std::string> events;
  (void)vorn_message([&](const json& v) {
    const std::string action = v.value("action", "");
    if (action == "image" || action == "angles" || action == "imagedata") {
      seen[action] = v;
      if (action != "imagedata") events.push_back(action);
    }
    return seen.size() == 3;
  }, 20s);
  ASSERT_EQ(seen.size(), 3u) << log();
  EXPECT_EQ(events, (std::vector<std::string>{"image", "angles"}));
  const json extra = seen["image"]["extra"];
  ASSERT_TRUE(extra.is_array()) << seen["image"];
  EXPECT_EQ(extra.size(), 4u);
  EXPECT_EQ(seen["angles"]["extra"], extra) << "analysed before the image was there";
  EXPECT_TRUE(seen["imagedata"]["imagedata"].is_string()) << seen["imagedata"];
}

TEST_F(Vorn, ATransferWaitingForTheDeviceKeepsOnlyTheVornsCommandsWaiting) {
  start();
  connect_device();
  const std::string image = firmware_image(5000);
  // The device takes the announcement but its acknowledgement is not sent.
  ASSERT_TRUE(emulator_->control("silent on"));
  ASSERT_TRUE(send({{"firmware", data_url(image)}}));
  ASSERT_TRUE(send({{"request", "version"}}));
  ASSERT_TRUE(eventually([&] { return emulator_->control_answer("transfer") == "running 5000"; })) << log();

  auto other = session_->join();
  ASSERT_TRUE(other.client);
  ASSERT_TRUE(other.client->send(R"(["info"])"));
  ASSERT_TRUE(other.client->wait_for_response("info!!").has_value()) << log();
  EXPECT_EQ(emulator_->control_answer("transfer"), "running 5000");

  ASSERT_TRUE(emulator_->control("silent off"));
  ASSERT_TRUE(emulator_->control("ack 1"));
  std::size_t progress = 0;
  const auto result = firmware_result(progress);
  ASSERT_TRUE(result.has_value()) << log();
  EXPECT_EQ((*result)["error"], false) << *result;
  EXPECT_EQ(progress, 5u);
  // The version request went out after the transfer, not into its frames.
  EXPECT_TRUE(device_event("status").has_value());
  EXPECT_EQ(emulator_->control_answer("firmware"), "size 5000 sha1 " + sha1_hex(image) + " ok");
  EXPECT_EQ(emulator_->control_answer("transfer"), "ended 5000");
}

TEST_F(Vorn, StoppingTheAgentEndsTheVornsWaitsAndWhatIsQueued) {
  start();
  connect_device();
  // A download that is never answered, and behind it a transfer that is never acknowledged.
  ASSERT_TRUE(emulator_->control("hold-images on"));
  ASSERT_TRUE(emulator_->control("silent on"));
  ASSERT_TRUE(send({{"still", "wall"}}));
  ASSERT_TRUE(send({{"firmware", data_url(firmware_image(3000))}}));
  // The loop answers this client in order, so by its "info" both are with the worker.
  ASSERT_TRUE(client().send(R"(["info"])"));
  ASSERT_TRUE(client().wait_for_response("info!!").has_value());
  ASSERT_TRUE(eventually([&] { return emulator_->control_answer("images").starts_with("held 1 "); }));

  EXPECT_EQ(session_->agent().stop(), 0) << log();
  EXPECT_NE(log().find("the agent is stopping"), std::string::npos) << log();
}

TEST_F(Vorn, RequestsThatCannotBeCarriedOutSayWhy) {
  start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x.jpg";
  const std::string missing_page = "http://127.0.0.1/index.html";
  struct Case {
    State state;
    json params;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {State::Unconnected, {{"update", 1}, {"version", "9"}}, "the Vorn is not connected"},
      {State::Unconnected, {{"firmware", data_url("abc")}}, "the Vorn is not connected"},
      {State::Unconnected, {{"calibration", "{}"}}, "the Vorn is not connected"},
      {State::Unconnected, {{"still", "wall"}}, R"(no Vorn address is known: connect first, or give a "url")"},
      {State::Unconnected, {{"connect", "127.0.0.2"}}, "the Vorn at 127.0.0.2 cannot be reached: Connection refused"},
      {State::Connected, {{"update", 1}, {"version", "9"}}, "firmware/vorn/vorn_9.bin does not exist"},
      {State::Connected, {{"firmware", "data:,not base64!"}}, "the firmware is not a Base64 data URL"},
      {State::Connected, {{"still", "wall"}, {"url", refused}},
       "the still image could not be downloaded from " + refused + ": connect"},
      {State::Connected, {{"still", "wall"}, {"url", missing_page}},
       "the still image could not be downloaded from " + missing_page + ": Server error (HTTP 404)"},
      {State::Connected, {{"erasecalibration", "guess"}}, "the erase code is not the right one"},
      {State::Connected, {{"setvar", "ssid\r\nsleep"}, {"value", "x"}}, "the Vorn command would hold a line break"},
      {State::Connected, {{"provision", "reboot"}}, R"(the Vorn has no provisioning action "reboot")"},
      {State::Connected, {{"quil", {{"gx", 1}}}}, R"(the quil request has neither a numeric "gm" nor a numeric "mts")"},
      {State::Transferring, {{"update", 1}, {"version", "9"}}, "a firmware transfer is already running"},
      {State::Transferring, {{"firmware", data_url("abc")}}, "a firmware transfer is already running"},
  };
  State state = State::Unconnected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ASSERT_NO_FATAL_FAILURE(step_to(state, c.state));
    ASSERT_TRUE(send(c.params));
    const auto answer = client().wait_for_response("agenterror");
    ASSERT_TRUE(answer.has_value()) << log();
    EXPECT_EQ((*answer)["msg"], "unknown error");
    EXPECT_EQ((*answer)["command"], "vorn");
    EXPECT_NE(answer->value("reason", "").find(c.reason), std::string::npos) << *answer;
  }
}

}  // namespace
}  // namespace bk::test
