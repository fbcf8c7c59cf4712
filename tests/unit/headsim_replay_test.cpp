// The emulator playing a recorded head trace: which recorded answer a frame gets, and
// when the head's own frames go out, on a clock the test moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_replay.h"

namespace bk::headsim {
namespace {

using namespace std::chrono_literals;
using Clock = TraceReplay::Clock;

// Identification twice with different answers, a status query answered twice, a launch
// followed by a shot event 300 ms later, and a frame the head left unanswered.
constexpr const char* kTrace =
    "# bkagent head trace\n"
    "# link /dev/pts/3\n"
    "100 tx 02 84\n"
    "400 rx 0E 44 00 00 00 00 00 00 00 00 40 03 11 06\n"
    "1000 tx 02 96\n"
    "1200 rx 07 CC 50 01 02 03 04\n"
    "\n"
    "2000 tx 02 84\n"
    "2300 rx 02 FF\n"
    "3000 tx 03 A2 01\n"
    "3100 rx 02 55\n"
    "303000 rx 1A AA 01 00 07 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "304000 tx 03 8D 4C\n"
    "305000 tx 02 96\r\n"
    "305100 rx 07 CC 4F 01 02 03 04\n";

std::vector<Bytes> answers_of(TraceReplay& replay, const Bytes& frame, Clock::time_point now) {
  return replay.answer(frame, now).value_or(std::vector<Bytes>{{0xEE}});
}

TEST(HeadsimReplay, TraceLinesBecomeFramesAndABrokenLineIsNamed) {
  const auto frames = parse_trace(kTrace);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  ASSERT_EQ(frames->size(), 12u);
  EXPECT_EQ((*frames)[0].at, 100us);
  EXPECT_TRUE((*frames)[0].to_head);
  EXPECT_EQ((*frames)[0].frame, (Bytes{0x02, 0x84}));
  EXPECT_FALSE((*frames)[1].to_head);
  EXPECT_EQ((*frames)[11].frame, (Bytes{0x07, 0xCC, 0x4F, 0x01, 0x02, 0x03, 0x04}));

  for (const auto& [text, line] : std::vector<std::pair<std::string, std::string>>{
           {"100 tx 02 84\n12 up 02 55\n", "line 2"},
           {"-5 tx 02 84\n", "line 1"},
           {"# x\n100 rx\n", "line 2"},
           {"100 tx 0284 5\n", "line 1"},
           {"1e3 tx 02 84\n", "line 1"}}) {
    const auto broken = parse_trace(text);
    ASSERT_FALSE(broken.has_value()) << text;
    EXPECT_NE(broken.error().find(line), std::string::npos) << broken.error();
  }
}

TEST(HeadsimReplay, EachFrameGetsTheAnswerItHadInTheRecordingInTurn) {
  const auto trace = parse_trace(kTrace);
  ASSERT_TRUE(trace.has_value());
  const auto start = Clock::time_point{} + 1h;
  TraceReplay replay(*trace, start);
  const Bytes status{0x02, 0x96};
  // The second identification was refused in the recording: the second one here is too.
  EXPECT_EQ(answers_of(replay, {0x02, 0x84}, start)[0][1], 0x44);
  EXPECT_EQ(answers_of(replay, {0x02, 0x84}, start), (std::vector<Bytes>{{0x02, 0xFF}}));
  EXPECT_EQ(answers_of(replay, status, start)[0][2], 0x50);
  EXPECT_EQ(answers_of(replay, status, start)[0][2], 0x4F);
  // Every recorded one used: a repeated query gets the last again.
  EXPECT_EQ(answers_of(replay, status, start)[0][2], 0x4F);
  // Left unanswered in the recording: no answer, but a frame it knows.
  EXPECT_EQ(answers_of(replay, {0x03, 0x8D, 0x4C}, start), std::vector<Bytes>{});
  // Unknown bytes with a known code take that code's answer; an unknown code none.
  EXPECT_EQ(answers_of(replay, {0x03, 0xA2, 0x02}, start), (std::vector<Bytes>{{0x02, 0x55}}));
  EXPECT_FALSE(replay.answer({0x02, 0x83}, start).has_value());
}

TEST(HeadsimReplay, TheHeadsOwnFramesFollowTheirRequestAtTheRecordedDelay) {
  const auto trace = parse_trace(kTrace);
  ASSERT_TRUE(trace.has_value());
  const auto start = Clock::time_point{} + 1h;
  TraceReplay replay(*trace, start);
  // The shot followed the launch in the recording; nothing is due before it comes.
  EXPECT_FALSE(replay.next_due().has_value());
  EXPECT_TRUE(replay.take_due(start + 1h).empty());

  const auto launched = start + 5s;
  EXPECT_EQ(answers_of(replay, {0x03, 0xA2, 0x01}, launched), (std::vector<Bytes>{{0x02, 0x55}}));
  ASSERT_TRUE(replay.next_due().has_value());
  EXPECT_EQ(*replay.next_due(), launched + 300ms);
  EXPECT_TRUE(replay.take_due(launched + 299ms).empty());
  const auto due = replay.take_due(launched + 300ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0][1], 0xAA);
  EXPECT_EQ(due[0][4], 7);
  // A second launch is answered, but the shot came once.
  EXPECT_EQ(answers_of(replay, {0x03, 0xA2, 0x01}, launched + 1s), (std::vector<Bytes>{{0x02, 0x55}}));
  EXPECT_FALSE(replay.next_due().has_value());
}

TEST(HeadsimReplay, FramesBeforeTheAgentsFirstAreDueFromTheStart) {
  const auto trace = parse_trace("5000 rx 07 AA 80 00 00 04 00\n6000 tx 02 84\n6100 rx 02 55\n");
  ASSERT_TRUE(trace.has_value());
  const auto start = Clock::time_point{} + 1h;
  TraceReplay replay(*trace, start);
  ASSERT_TRUE(replay.next_due().has_value());
  EXPECT_EQ(*replay.next_due(), start + 5ms);
  EXPECT_EQ(replay.take_due(start + 5ms), (std::vector<Bytes>{{0x07, 0xAA, 0x80, 0x00, 0x00, 0x04, 0x00}}));
}

}  // namespace
}  // namespace bk::headsim
