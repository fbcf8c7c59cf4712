// The head frame splitter: complete frames come off the front, the rest waits; a frame
// that stops coming is given up after the link's gap, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>

#include "fake_wait_clock.h"
#include "log_capture.h"
#include "simulator/frame_splitter.h"
#include "simulator/frames.h"

namespace bk {
namespace {

// The name becomes part of the test's name, so it has to be unique and use only letters, digits
// and underscores.
struct SplitCase {
  const char* name;
  Bytes input;
  std::vector<Bytes> frames;
  Bytes left;
};

class SplitRx : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRx, TakesCompleteFramesAndKeepsTheRest) {
  const auto& c = GetParam();
  // split_rx removes the frames it returns from the buffer, so it works on a copy of the constant
  // parameter.
  Bytes buffer = c.input;
  EXPECT_EQ(split_rx(buffer), c.frames);
  EXPECT_EQ(buffer, c.left);
}

// Takes 2 to 256 bytes: two are written by index, and a larger size would not fit the length byte.
Bytes long_frame(std::size_t n) {
  Bytes frame(n, 0xAB);
  frame[0] = static_cast<std::uint8_t>(n);  // 256 wraps to 0
  frame[1] = 0x66;
  return frame;
}

// The first byte counts the whole frame, itself included: in 02 84 05 two bytes leave and 05 waits
// as the length of the next frame. A length of 0 stands for 256, so four bytes starting with 0
// wait.
INSTANTIATE_TEST_SUITE_P(
    Frames, SplitRx,
    testing::Values(
        SplitCase{"empty", {}, {}, {}},
        SplitCase{"one_byte_waits", {0x02}, {}, {0x02}},
        SplitCase{"frame_and_leftover_byte", {0x02, 0x84, 0x05}, {{0x02, 0x84}}, {0x05}},
        SplitCase{"frame_and_a_half",
                  {0x02, 0x55, 0x04, 0xCC, 0x50},
                  {{0x02, 0x55}},
                  {0x04, 0xCC, 0x50}},
        SplitCase{"two_frames", {0x02, 0x55, 0x03, 0xCF, 0x00}, {{0x02, 0x55}, {0x03, 0xCF, 0x00}}, {}},
        SplitCase{"length_one_is_a_frame", {0x01, 0x02, 0x55, 0x04}, {{0x01}, {0x02, 0x55}}, {0x04}},
        SplitCase{"length_zero_waits_for_256", {0x00, 0x66, 0x01, 0x02}, {}, {0x00, 0x66, 0x01, 0x02}},
        SplitCase{"length_zero_is_256", long_frame(256), {long_frame(256)}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever way a stream is cut into reads, the same frames come out in order.
TEST(SplitRxStream, EveryCutGivesTheSameFrames) {
  Bytes stream;
  const std::vector<Bytes> frames{{0x02, 0x55}, long_frame(256), {0x07, 0xCC, 0x50, 1, 2, 3, 4},
                                  long_frame(130), {0x01}, {0x03, 0xCF, 0x00}};
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  // The stream is 399 bytes long, so the cuts run from single bytes up to 398 and a last read of
  // one byte.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    // Lives across the reads of one cut, since the unfinished frame from one read has to meet its
    // rest in the next.
    Bytes buffer;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      const std::size_t end = std::min(stream.size(), at + cut);
      buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + end);
      for (auto& f : split_rx(buffer)) got.push_back(std::move(f));
    }
    ASSERT_EQ(got, frames) << "cut " << cut;
    ASSERT_TRUE(buffer.empty()) << "cut " << cut;
  }
}

// --- Giving up on a frame that stops coming ------------------------------------------

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kGap = 50ms;

// What the head sends, in order: bytes written in one go, or a silence.
using Step = std::variant<Bytes, std::chrono::nanoseconds>;

struct GapCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Bytes> frames;  // everything that came out, in order
  Bytes dropped;              // everything given up, in order
  Bytes left;                 // still waiting at the end
};

struct Outcome {
  std::vector<Bytes> frames;
  Bytes dropped;
  Bytes left;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "frames [";
  for (const auto& f : o.frames) out << " (" << hex_bytes(f) << ")";
  return out << " ] dropped (" << hex_bytes(o.dropped) << ") left (" << hex_bytes(o.left) << ")";
}

// Runs the steps; the read that holds byte `cut` of the whole stream is cut in two
// there, both halves read at the same moment (cut 0: every write read whole). After a
// silence the worker's wait has ended without bytes, so it looks at expire().
Outcome run(const std::vector<Step>& steps, std::size_t cut) {
  auto clock = std::make_shared<test::FakeWaitClock>();
  FrameSplitter splitter(kGap, clock);
  Outcome out;
  const auto take = [&out](std::vector<SimulatorData> frames) {
    for (auto& f : frames) out.frames.push_back(std::move(f));
  };
  std::size_t at = 0;
  for (const auto& step : steps) {
    if (const auto* silence = std::get_if<std::chrono::nanoseconds>(&step)) {
      clock->advance(*silence);
      auto expired = splitter.expire();
      take(std::move(expired.frames));
      out.dropped.insert(out.dropped.end(), expired.dropped.begin(), expired.dropped.end());
      continue;
    }
    const auto& bytes = std::get<Bytes>(step);
    const std::span<const std::uint8_t> all(bytes);
    if (cut > at && cut < at + bytes.size()) {
      take(splitter.push(all.first(cut - at)));
      take(splitter.push(all.subspan(cut - at)));
    } else {
      take(splitter.push(all));
    }
    at += bytes.size();
  }
  out.left = splitter.buffer();
  return out;
}

std::size_t stream_size(const std::vector<Step>& steps) {
  std::size_t n = 0;
  for (const auto& step : steps) {
    if (const auto* bytes = std::get_if<Bytes>(&step)) n += bytes->size();
  }
  return n;
}

const Bytes kStatus{0x07, 0xCC, 0x50, 0x01, 0x02, 0x03, 0x04};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class SplitterGap : public testing::TestWithParam<GapCase> {};

// Fed whole or cut at any byte, the same frames come out and the same bytes are dropped.
TEST_P(SplitterGap, GivesUpOnlyAfterTheGapAndFindsTheFramesBehind) {
  const auto& c = GetParam();
  const Outcome expected{c.frames, c.dropped, c.left};
  for (std::size_t cut = 0; cut < stream_size(c.steps); ++cut) {
    ASSERT_EQ(run(c.steps, cut), expected) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SplitterGap,
    testing::Values(
        GapCase{"false_length_then_good_frames",
                {Bytes{0xFF, 0x02, 0x55, 0x03, 0xCF, 0x00}, kGap},
                {{0x02, 0x55}, {0x03, 0xCF, 0x00}},
                {0xFF},
                {}},
        // The length byte alone goes; what follows it is split again, junk or not.
        GapCase{"false_length_then_a_reply_after_the_gap",
                {Bytes{0xFF, 0x01, 0x02, 0x03}, kGap, Bytes{0x02, 0x55}},
                {{0x01}, {0x02, 0x03}, {0x02, 0x55}},
                {0xFF},
                {}},
        // The reply's bytes start the gap again; it comes out once the gap has passed.
        GapCase{"false_length_then_a_reply_within_the_gap",
                {Bytes{0xFF, 0x01, 0x02, 0x03}, kGap / 2, kStatus, kGap},
                {{0x01}, {0x02, 0x03}, kStatus},
                {0xFF},
                {}},
        GapCase{"no_gap_elapsed_nothing_dropped",
                {Bytes{0xFF, 0x01, 0x02, 0x03}, kGap - 1ns},
                {},
                {},
                {0xFF, 0x01, 0x02, 0x03}},
        GapCase{"silence_shorter_than_the_gap_inside_a_frame",
                {Bytes{0x07, 0xCC, 0x50}, kGap - 1ns, Bytes{0x01, 0x02, 0x03, 0x04}, kGap},
                {kStatus},
                {},
                {}},
        // Each false length that cannot complete goes, not only the first.
        GapCase{"two_false_lengths_in_a_row",
                {Bytes{0xFF, 0x09, 0x02, 0x03}, kGap},
                {{0x02, 0x03}},
                {0xFF, 0x09},
                {}},
        GapCase{"length_zero_claims_256",
                {Bytes{0x00, 0x66, 0x01, 0x02}, kGap},
                {{0x01}},
                {0x00, 0x66, 0x02},
                {}},
        GapCase{"a_lone_length_byte_without_its_code",
                {Bytes{0x02, 0x55, 0x04}, kGap},
                {{0x02, 0x55}},
                {0x04},
                {}},
        // A lone 01 is a whole frame; it goes on with the next byte, as always.
        GapCase{"a_lone_one_byte_frame_is_kept",
                {Bytes{0x01}, kGap, Bytes{0x02, 0x55}},
                {{0x01}, {0x02, 0x55}},
                {},
                {}},
        GapCase{"nothing_pending_nothing_dropped",
                {Bytes{0x02, 0x55}, kGap, kGap},
                {{0x02, 0x55}},
                {},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the worker's wait is bounded by: the rest of the gap since the last byte while a
// frame is incomplete, nothing otherwise.
TEST(SplitterGapWait, TimeLeftCountsFromTheLastByte) {
  auto clock = std::make_shared<test::FakeWaitClock>();
  FrameSplitter splitter(kGap, clock);
  EXPECT_EQ(splitter.time_left(), std::nullopt);
  (void)splitter.push(Bytes{0x07, 0xCC});
  EXPECT_EQ(splitter.time_left(), kGap);
  clock->advance(20ms);
  EXPECT_EQ(splitter.time_left(), kGap - 20ms);
  (void)splitter.push(Bytes{0x50});
  EXPECT_EQ(splitter.time_left(), kGap);
  clock->advance(kGap + 1ms);
  EXPECT_EQ(splitter.time_left(), 0ns);
  (void)splitter.push(Bytes{0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(splitter.time_left(), std::nullopt);
  (void)splitter.push(Bytes{0x01});
  EXPECT_EQ(splitter.time_left(), std::nullopt);
}

// One log line names exactly the bytes given up, and nothing is logged before the gap.
TEST(SplitterGapLog, TheDroppedBytesAreTheOnesLogged) {
  test::LogCapture log;
  auto clock = std::make_shared<test::FakeWaitClock>();
  FrameSplitter splitter(kGap, clock);
  (void)splitter.push(Bytes{0xFF, 0x09, 0x02, 0x03, 0x02, 0x55});
  clock->advance(kGap - 1ns);
  EXPECT_TRUE(splitter.expire().dropped.empty());
  EXPECT_EQ(log.count("Dropped"), 0u) << log.text();
  clock->advance(1ns);
  const auto expired = splitter.expire();
  EXPECT_EQ(expired.dropped, (Bytes{0xFF, 0x09}));
  EXPECT_EQ(expired.frames, (std::vector<Bytes>{{0x02, 0x03}, {0x02, 0x55}}));
  EXPECT_EQ(log.count("Dropped"), 1u) << log.text();
  EXPECT_EQ(log.count("Dropped 2 bytes of frames that did not come whole within 50 ms: FF 09\n"), 1u)
      << log.text();
}

}  // namespace
}  // namespace bk
