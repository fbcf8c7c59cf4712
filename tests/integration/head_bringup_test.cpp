// Bring-up, events and target presentation end to end: bkheadsim heads carrying
// calibration data, the bkagent program and WebSocket clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "heads_fixture.h"

namespace {

using bk::test::HeadEmulator;
using bk::test::Heads;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the agent program against emulated heads and checks both ends of the path: the JSON that
// clients get and the frames that the head records. A test adds its head, starts the agent, takes
// the serial from only_head() and in most cases waits in bring_up() before it sends commands.
// emulator.control() makes the head itself act or refuse, so events and faults come from the
// head's side. Where a broadcast is the point, a second client that sends nothing does the
// listening. Frames are compared as hex text, with the length byte first and the code second.
class HeadBringUp : public Heads {
 protected:
  // The frames of one code the head received, in order.
  static std::vector<std::string> frames_with_code(const HeadEmulator& head, const std::string& code) {
    // A frame is text such as "03 85 05": the two length digits and a space come first, so the
    // code sits at offset 3. The size check keeps substr() within lines that really hold a code.
    std::vector<std::string> frames;
    for (const auto& line : head.received()) {
      if (line.size() >= 5 && line.substr(3, 2) == code) frames.push_back(line);
    }
    return frames;
  }

  static json trajectory(int count) {
    json points = json::array();
    // Each point differs from the one before, for example (8000, 7000), (8010, 7005), (8020,
    // 7010).
    for (int i = 0; i < count; ++i) points.push_back({{"x", 8000 + 10 * i}, {"y", 7000 + 5 * i}});
    return points;
  }
};

TEST_F(HeadBringUp, ReadyWithTheHeadsOwnCalibration) {
  add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json head = bring_up(only_head());
  EXPECT_EQ(head["valid"], true) << head;
  ASSERT_EQ(head["servox"].size(), 2u) << head;
  EXPECT_EQ(head["servox"][0], json::parse(R"([{"angle":-1.3,"servo":4330},{"angle":1.65,"servo":13140}])"));
  EXPECT_EQ(head["servox"][1][0]["servo"], 4410);
  // One [x, y] pair for each of the two heads; the maintenance tests patch these same offsets in
  // the EEPROM.
  EXPECT_EQ(head["servo_offsets"], json::parse("[[9000,7200],[9000,7200]]"));
  ASSERT_EQ(head["imagers"].size(), 2u) << head;
  EXPECT_EQ(head["imagers"][0]["gain"], 12);
  EXPECT_EQ(head["imagers"][0]["exposure"], 73);
  EXPECT_EQ(head["imagers"][0]["laser_offset"]["x"], 1.5);
  EXPECT_EQ(head["imagers"][1]["laser_offset"]["x"], -1.5);
  EXPECT_EQ(head["usage"]["target_count"], 4321);
  EXPECT_EQ(head["usage"]["head1_x_servo"], 123456);
  EXPECT_EQ(head["headtypes"], 0x11);
}

TEST_F(HeadBringUp, V4HeadReadsItsWholeEeprom) {
  auto& emulator = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json head = bring_up(only_head());
  EXPECT_EQ(head["usage"]["head2_x_servo"], 98765) << head;
  const auto received = emulator.received();
  // The address is sent low byte first, so these are 0x0000, 0x0080, 0x0100 and 0x0180: four
  // blocks of 128 bytes that together cover the 512-byte EEPROM. Their order is not checked.
  for (const char* block : {"04 88 00 00", "04 88 80 00", "04 88 00 01", "04 88 80 01"}) {
    EXPECT_NE(std::ranges::find(received, block), received.end()) << block;
  }
}

TEST_F(HeadBringUp, UncalibratedV5HeadRunsOnTheDefaultCalibration) {
  add_head("v5m6", {"--uncalibrated"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json head = bring_up(only_head());
  // The head type differs from the 0x11 of the calibrated v5m6 head above, which shows that the
  // values did not come from a calibration of its own.
  EXPECT_EQ(head["headtypes"], 0x33) << head;
  EXPECT_EQ(head["valid"], true);
}

TEST_F(HeadBringUp, TolvaIsReadyFromItsStatusBlock) {
  add_head("tolva");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json head = bring_up(only_head());
  EXPECT_EQ(head["headtypes"], 0xF0) << head;
  EXPECT_TRUE(head["tolva_cal"].is_object()) << head;
  // This model is described by "tolva_cal" alone; the servo tables of the other models must be
  // absent, not merely empty.
  EXPECT_FALSE(head.contains("servox"));
}

TEST_F(HeadBringUp, BufferEmptyTwiceWithin300msTopsUpOnce) {
  auto& emulator = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  // At 31 points a frame, as the streaming test below shows, 400 points take 13 frames, far more
  // than a single one. Waiting for "launched" makes sure that the events meet a running
  // trajectory.
  ASSERT_TRUE(client().send(json({{"cmd", "simprime"}, {"sim", serial}, {"points", trajectory(400)}}).dump()));
  ASSERT_TRUE(client().send(json({{"cmd", "simlaunch"}, {"sim", serial}}).dump()));
  ASSERT_TRUE(client().wait_for_response("launched", 10s).has_value());
  // Both in one write, so that they reach the agent well within 300 ms of each other
  // however busy the machine is; the rule itself is timed in the head-link unit tests.
  ASSERT_TRUE(emulator.control("empty 1 2"));
  const std::string warning = "Buffer empty flags set on shot event within 300ms - ignoring topup";
  std::string log;
  // The log is polled for up to 5 seconds (50 times 100 ms), because control() returning says
  // nothing about how far the agent has got with the events.
  for (int i = 0; i < 50 && log.find(warning) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = agent().log();
  }
  EXPECT_NE(log.find("Buffer empty event!!!!"), std::string::npos);
  const auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos);
  // Searching on from just past the first hit proves that the warning was logged once: one event
  // was acted on and one ignored.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
}

TEST_F(HeadBringUp, ShotsAndEventsReachEveryClient) {
  auto& emulator = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  bring_up(only_head());
  // This client joins after bring-up and sends nothing, so whatever it hears below was broadcast
  // and is not an answer to it.
  auto other = connect_client();
  ASSERT_TRUE(emulator.control("shot 1 7"));
  const auto shot = other->wait_for_response("shot", 10s);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ((*shot)["heads"], 1);
  // Only head 1 reports the shot, so the other imager's member is present but null.
  EXPECT_EQ((*shot)["imager2"], nullptr);
  EXPECT_EQ((*shot)["imager1"]["head"], 1);
  EXPECT_EQ((*shot)["imager1"]["minx"], 300);
  EXPECT_EQ((*shot)["imager1"]["maxx"], 302);
  EXPECT_EQ((*shot)["errors"], 0);
  ASSERT_TRUE(emulator.control("status"));
  const auto status = other->wait_for_response("status", 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["battery"], 80);
  ASSERT_TRUE(emulator.control("buttons 3"));
  const auto buttons = other->wait_for_response("buttons", 10s);
  ASSERT_TRUE(buttons.has_value());
  EXPECT_EQ((*buttons)["state"], 3);
}

TEST_F(HeadBringUp, StreamedTrajectoryLandsAfterItsLastFrame) {
  auto& emulator = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  auto other = connect_client();
  ASSERT_TRUE(client().send(json({{"cmd", "simprime"}, {"sim", serial}, {"points", trajectory(40)}}).dump()));
  ASSERT_TRUE(client().send(json({{"cmd", "simlaunch"}, {"sim", serial}}).dump()));
  EXPECT_TRUE(other->wait_for_response("launching", 10s).has_value());
  EXPECT_TRUE(other->wait_for_response("launched", 10s).has_value());
  const auto landed = other->wait_for_response("landed", 10s);
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ((*landed)["head"], 1);
  const auto data = frames_with_code(emulator, "82");
  // The length byte counts the whole frame: itself, the code, a 16-bit point count and 4 bytes a
  // point. 31 points give 4 + 124 = 128 (0x80), and the 9 left of the 40 give 4 + 36 = 40 (0x28).
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(data[0].starts_with("80 82 1F 00")) << data[0];  // 31 points
  EXPECT_TRUE(data[1].starts_with("28 82 09 00")) << data[1];  // 9 points
  // After landing the agent stops head 1 by itself, with the same frame that a client's "simstop"
  // for head 1 produces.
  EXPECT_TRUE(emulator.wait_for_received("03 85 05", 5s));
}

TEST_F(HeadBringUp, RefusedDataFrameIsSentAgain) {
  auto& emulator = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  ASSERT_TRUE(emulator.control("fail 82"));
  // Ten points fit one data frame, so a second frame with code 82 can only be the refused one sent
  // again.
  ASSERT_TRUE(client().send(json({{"cmd", "simprime"}, {"sim", serial}, {"points", trajectory(10)}}).dump()));
  ASSERT_TRUE(client().send(json({{"cmd", "simlaunch"}, {"sim", serial}}).dump()));
  ASSERT_TRUE(client().wait_for_response("landed", 10s).has_value());
  const auto data = frames_with_code(emulator, "82");
  ASSERT_GE(data.size(), 2u);
  // The repeat must be identical to the byte. "landed" was awaited first, so the refusal did not
  // end the flight.
  EXPECT_EQ(data[0], data[1]);
}

TEST_F(HeadBringUp, V5HeadGetsItsTrajectoryUploaded) {
  auto& emulator = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  bring_up(serial);
  ASSERT_TRUE(client().send(json({{"cmd", "simprime"}, {"sim", serial}, {"points", trajectory(40)}}).dump()));
  ASSERT_TRUE(client().send(json({{"cmd", "simlaunch"}, {"sim", serial}}).dump()));
  // This frame follows the uploads, so once it has arrived both A1 frames are already recorded and
  // can be counted without a further wait.
  ASSERT_TRUE(emulator.wait_for_received("03 A2 01", 10s));
  const auto uploads = frames_with_code(emulator, "A1");
  // The points are split as for streaming, 31 and 9, but travel under code A1 instead of 82.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[0].starts_with("80 A1 1F 00")) << uploads[0];
  EXPECT_TRUE(uploads[1].starts_with("28 A1 09 00")) << uploads[1];
}

TEST_F(HeadBringUp, ControlOfAHeadNotReadySendsNothing) {
  auto& emulator = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  ASSERT_TRUE(emulator.control("reply 84 none"));  // bring-up never ends
  ASSERT_TRUE(client().send(json({{"cmd", "simconnect"}, {"sim", serial}}).dump()));
  const auto answer = answer_of(client(), {{"cmd", "simcontrol"}, {"sim", serial}, {"laser1", true}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["response"], "agenterror");
  EXPECT_EQ((*answer)["msg"], "unknown error");
  EXPECT_EQ((*answer)["command"], "simcontrol");
  EXPECT_NE((*answer)["reason"].get<std::string>().find(serial + " is not ready"), std::string::npos)
      << *answer;
  // "simstop" needs no ready head and goes down the same ordered link after "simcontrol":
  // once its frame arrived, a laser frame (code 8D) sent before it would have too.
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simstop"}, {"sim", serial}}).has_value());
  const auto code_of = [](const std::string& frame) { return frame.substr(3, 2); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> frames;
  while (std::chrono::steady_clock::now() < deadline) {
    frames = emulator.received();
    if (std::ranges::any_of(frames, [&](const std::string& f) { return code_of(f) == "85"; })) break;
    std::this_thread::sleep_for(20ms);
  }
  // Without a stop frame the loop below would prove nothing, since a laser frame might still be on
  // its way; the test therefore ends here.
  ASSERT_TRUE(std::ranges::any_of(frames, [&](const std::string& f) { return code_of(f) == "85"; }))
      << "the stop frame never arrived";
  for (const auto& frame : frames) EXPECT_NE(code_of(frame), "8D") << frame;
}

}  // namespace
