// Recorded head traffic played back: a session against bkheadsim recorded with
// bkagent --record-heads, then the trace played by bkheadsim --replay to a fresh agent,
// which must tell its client the same things.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "heads_fixture.h"
#include "temp_dir.h"

namespace {

using bk::test::HeadEmulator;
using bk::test::Heads;
using bk::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

class HeadTrace : public Heads {
 protected:
  // Every message the client got until the one `last` matches, that one included.
  std::vector<json> messages_until(const std::function<bool(const json&)>& last) {
    std::vector<json> seen;
    const auto end = client().wait_for([&](const json& v) {
      seen.push_back(v);
      return last(v);
    }, 30s);
    EXPECT_TRUE(end.has_value()) << "the session stopped after " << (seen.empty() ? json() : seen.back());
    return seen;
  }

  static std::function<bool(const json&)> response(const std::string& name) {
    return [name](const json& v) { return v.value("response", "") == name; };
  }

  // The session: a search, bring-up (which reads the calibration from the flash and the
  // imagers), a throw, a shot and an EEPROM read. shoot() makes the head report the shot
  // (when recording; a replayed head sends it by itself). What the client heard, in order.
  std::vector<json> session(const std::function<void()>& shoot) {
    std::vector<json> heard;
    const auto add = [&](std::vector<json> more) { heard.insert(heard.end(), more.begin(), more.end()); };
    EXPECT_TRUE(client().send(R"({"cmd":"simulators"})"));
    add(messages_until(response("simulators")));
    const std::string serial = heard.back()["simulators"].empty()
                                   ? std::string()
                                   : heard.back()["simulators"][0].value("serial", "");
    EXPECT_FALSE(serial.empty()) << heard.back();
    EXPECT_TRUE(client().send(json({{"cmd", "simconnect"}, {"sim", serial}}).dump()));
    add(messages_until([&](const json& v) {
      return v.value("response", "") == "simulators" && !v["simulators"].empty() &&
             v["simulators"][0]["state"] == 4;
    }));
    json points = json::array();
    for (int i = 0; i < 20; ++i) points.push_back({{"x", 8000 + 10 * i}, {"y", 7000 + 5 * i}});
    EXPECT_TRUE(client().send(json({{"cmd", "simprime"}, {"sim", serial}, {"points", points}}).dump()));
    EXPECT_TRUE(client().send(json({{"cmd", "simlaunch"}, {"sim", serial}}).dump()));
    // A v5 head's launch tells the client nothing; a command for the same head runs after
    // it on the head's worker, and its refusal (no address) marks the launch done.
    const json barrier = {{"cmd", "simread"}, {"sim", serial}, {"barrier", 1}};
    EXPECT_TRUE(client().send(barrier.dump()));
    add(messages_until([&](const json& v) { return v.value("command", json()) == barrier; }));
    shoot();
    add(messages_until(response("shot")));
    EXPECT_TRUE(client().send(json({{"cmd", "simread"}, {"sim", serial}, {"addr", 0}, {"count", 64}}).dump()));
    add(messages_until(response("eeprom")));
    return heard;
  }

  // The device path differs between the two heads; everything else must not.
  static std::string without(std::string text, const std::string& device) {
    for (std::size_t at; (at = text.find(device)) != std::string::npos;) text.replace(at, device.size(), "DEVICE");
    return text;
  }
};

TEST_F(HeadTrace, ReplayedSessionTellsTheClientWhatTheRecordedOneDid) {
  TempDir traces;
  auto& recorded_head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent({"--record-heads", traces.path().string()}));
  const std::string recorded_device = recorded_head.device();
  const auto recorded = session([&] { ASSERT_TRUE(recorded_head.control("shot 1 7")); });
  session_.reset();  // the agent ends, and with it the link's trace
  heads_.clear();

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(traces.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "one trace per head link";
  const std::string trace = bk::test::read_file(files.front());
  // The head's shot and the agent's EEPROM read are in it, each as a line of its own.
  EXPECT_NE(trace.find(" rx 1A AA 01 00 07"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" tx 08 88 00 00 00 00 40 00\n"), std::string::npos) << trace;

  auto& replayed_head = add_head("silent", {"--replay", files.front().string()});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto replayed = session([] {});
  ASSERT_EQ(replayed.size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(without(replayed[i].dump(), replayed_head.device()), without(recorded[i].dump(), recorded_device))
        << "message " << i;
  }
  EXPECT_EQ(replayed_head.process().err().find("holds no frame like"), std::string::npos)
      << replayed_head.process().err();
}

// A trace kept as a fixture, as a user's would be: a v5 head brought up, then a shot
// seen by its second imager (frame 9) and the buttons 5. Played back, the agent tells
// its client what it told the one it was recorded with.
TEST_F(HeadTrace, AKeptTracePlaysItsHeadBack) {
  add_head("silent", {"--replay", std::string(BK_FIXTURES_DIR) + "/traces/v5m6-shot-and-buttons.trace"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json head = bring_up(only_head());
  EXPECT_EQ(head["headtypes"], 0x11) << head;
  EXPECT_EQ(head["imagers"][1]["laser_offset"]["x"], -1.5) << head;
  const auto shot = client().wait_for_response("shot", 10s);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ((*shot)["imager1"], nullptr);
  EXPECT_EQ((*shot)["imager2"]["head"], 2) << *shot;
  EXPECT_EQ((*shot)["imager2"]["frame"], 9) << *shot;
  const auto buttons = client().wait_for_response("buttons", 10s);
  ASSERT_TRUE(buttons.has_value());
  EXPECT_EQ((*buttons)["state"], 5);
}

}  // namespace
