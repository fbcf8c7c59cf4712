// Target presentation arithmetic: frame-rate conversion, the streamed and uploaded
// trajectory frames, stop and hit bits, the event mask and the OLED drawing frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "simulator/commands.h"
#include "simulator/oled.h"
#include "simulator/targets.h"

namespace bk {
namespace {

// The third argument is the laser and the head comes last, unlike the helper of the same name in
// targets_stream_test.cpp.
SimulatorServoPoint pt(std::uint16_t x, std::uint16_t y, bool laser = true,
                       std::uint8_t head = 1) {
  return {x, y, head, laser};
}

// x, y, laser and head in one comparable string, so a table failure shows the point.
std::string show(const std::vector<SimulatorServoPoint>& points) {
  std::string out;
  for (const auto& p : points) {
    out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + (p.laser ? ",on" : ",off") +
           ",h" + std::to_string(p.head) + ")";
  }
  return out;
}

// A slot of n points whose wire bytes are all different from each other's.
TargetSlot playing_slot(std::size_t n, std::uint16_t base, std::uint8_t head = 1) {
  TargetSlot slot;
  for (std::size_t i = 0; i < n; ++i) {
    slot.points.push_back(pt(static_cast<std::uint16_t>(base + i), static_cast<std::uint16_t>(
                                                                       0x100 + base + i),
                             i % 2 == 0, head));
  }
  // State 1 marks the slot as playing, without which take_target_data would skip it. The cursor
  // keeps its initial value, so serving starts at the first point.
  slot.play_state = 1;
  return slot;
}

// The expected payload, built from each point's own wire bytes. from + n must stay within the
// list, as nothing checks it.
Bytes wires(const std::vector<SimulatorServoPoint>& points, std::size_t from, std::size_t n) {
  Bytes out;
  for (std::size_t i = from; i < from + n; ++i) {
    const auto w = points[i].wire();
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// Takes the header by value and returns it extended, so calls can be nested to append slot 1's
// points and then slot 2's.
Bytes header_then(Bytes header, const Bytes& tail) {
  header.insert(header.end(), tail.begin(), tail.end());
  return header;
}

// into holds the points converted earlier, which the new input has to join on to. expected is the
// whole resulting list, including those.
struct RateCase {
  const char* name;
  std::vector<SimulatorServoPoint> into;
  std::vector<SimulatorServoPoint> input;
  double rate;
  std::vector<SimulatorServoPoint> expected;
};

TEST(TargetFrameRate, ConvertsToTheHeadsRate) {
  const std::vector<SimulatorServoPoint> five = {pt(10, 20), pt(30, 40, false), pt(50, 60),
                                                 pt(70, 80), pt(90, 100)};
  std::vector<SimulatorServoPoint> ten;
  // x runs 0, 10, ... 90 with y fixed, so the x values left after halving tell which points were
  // kept.
  for (std::uint16_t i = 0; i < 10; ++i) ten.push_back(pt(i * 10, 500));

  // An interpolated point takes the laser state of the input point it leads to: the two before
  // (7,93,off) are off, while (10,90) before (14,86) is on. In the continuing case the gap from
  // (0,0) to (7,9) has two steps: 7/2 = 3 and 9/2 = 4 give (3,4).
  const std::vector<RateCase> cases = {
      {"55 keeps every point as it is", {}, five, 55.0, five},
      {"110 keeps every second point, from the first", {}, ten, 110.0,
       {pt(0, 500), pt(20, 500), pt(40, 500), pt(60, 500), pt(80, 500)}},
      // The first input owes more frames than it gets, so the first gap gets three steps,
      // every later gap two: one interpolated point, then the input point. Steps divide
      // as integers, towards zero: 0 + 7/3 = 2, 100 - 7/3 = 98, 93 - 7/2 = 90.
      {"27.5 interpolates between inputs",
       {},
       {pt(0, 100), pt(7, 93, false), pt(14, 86), pt(21, 79)},
       27.5,
       {pt(0, 100), pt(2, 98, false), pt(4, 96, false), pt(7, 93, false), pt(10, 90),
        pt(14, 86), pt(17, 83), pt(21, 79)}},
      {"slower input continues from the last point already there",
       {pt(0, 0, true, 2)},
       {pt(7, 9, false, 2)},
       27.5,
       {pt(0, 0, true, 2), pt(3, 4, false, 2), pt(7, 9, false, 2)}},
      {"a rate that is no rate leaves the points alone", {}, five, 0.0, five},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(convert_frame_rate(c.input, c.rate, c.into)), show(c.expected));
  }
}

TEST(TargetPartialFrame, PointsThatFitBeforeTheNextFrame) {
  // The count falls from 31 right after a frame to 0 at 599 ms. Past that it has to stay 0: the
  // result is compared as unsigned, so a negative value would turn into a huge count.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 31},   {1, 30},  {97, 25},  // 97: floor(-375.875) = -376; truncating gives 26
      {542, 2},  {564, 1}, {599, 0},  {600, 0}, {601, 0}, {100000, 0},
  };
  for (const auto& [ms, expected] : cases) {
    EXPECT_EQ(partial_point_count(ms), expected) << ms << " ms";
  }
}

// Every deadline counts from the stream's first frame: a frame sent late moves none of
// the deadlines after it.
TEST(TargetStreamDeadlines, TenMillisecondsThenOneIntervalApart) {
  using std::chrono::milliseconds;
  // An arbitrary start: only differences from it are compared.
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  // Deadline k is 10 + (k - 1) * 564 ms and k counts from 1. For k = 3 that is 10 + 1128 = 1138
  // ms. At k = 100 even a small error per interval would show.
  const std::vector<std::pair<std::uint32_t, milliseconds>> cases = {
      {1, milliseconds(10)}, {2, milliseconds(574)}, {3, milliseconds(1138)},
      {100, milliseconds(10 + 99 * 564)}};
  for (const auto& [k, after] : cases) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bk::stream_deadline(start, k) - start, after);
  }
}

TEST(TargetDataFrames, FortyPointsGoOutAsThirtyOneThenNine) {
  std::array<TargetSlot, 2> slots{playing_slot(40, 0x1200), TargetSlot{}};
  // A copy to compare with, so that the expected bytes do not depend on what the calls do to the
  // slots.
  const auto points = slots[0].points;

  // Each call takes up to 31 points from the cursor on and moves the cursor past them, so repeated
  // calls walk through the trajectory. The first frame is 4 + 4 * 31 = 128 bytes long, the second
  // 4 + 4 * 9 = 40.
  const auto first = take_target_data(slots, 3, 31);
  EXPECT_EQ(first.bytes, header_then({128, 0x82, 31, 0}, wires(points, 0, 31)));
  EXPECT_EQ(slots[0].cursor, 31u);

  const auto second = take_target_data(slots, 3, 31);
  EXPECT_EQ(second.bytes, header_then({40, 0x82, 9, 0}, wires(points, 31, 9)));
  EXPECT_EQ(second.points, (std::array<std::size_t, 2>{9, 0}));

  // With the trajectory used up there is no frame at all, not one with two zero counts, and the
  // cursor stays at the end.
  const auto third = take_target_data(slots, 3, 31);
  EXPECT_TRUE(third.bytes.empty());
  EXPECT_EQ(third.points, (std::array<std::size_t, 2>{0, 0}));
  EXPECT_EQ(slots[0].cursor, 40u);
}

TEST(TargetDataFrames, OnlyListedPlayingSlotsAndAtMost256Bytes) {
  struct Case {
    const char* name;
    // Bit 0 lists slot 1 and bit 1 slot 2. A slot must be listed and also be in state 1 to be
    // served.
    std::uint8_t slot_mask;
    std::size_t count;
    std::uint8_t second_state;
    // Points expected from each slot, which is also where its cursor should end up.
    std::array<std::size_t, 2> points;
  };
  const std::vector<Case> cases = {
      {"both slots, 31 each", 3, 31, 1, {31, 31}},
      {"only slot 2 listed", 2, 31, 1, {0, 31}},
      {"slot 2 primed but not playing", 3, 31, 2, {31, 0}},
      {"explicit count", 3, 5, 1, {5, 5}},
      // 63 points fill 256 bytes; slot 1 is served first.
      {"a count beyond one frame", 3, 255, 1, {50, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because taking data moves the cursors.
    std::array<TargetSlot, 2> slots{playing_slot(50, 0x1000), playing_slot(50, 0x2000, 2)};
    slots[1].play_state = c.second_state;
    const auto frame = take_target_data(slots, c.slot_mask, c.count);
    EXPECT_EQ(frame.points, c.points);
    const std::size_t total = c.points[0] + c.points[1];
    ASSERT_EQ(frame.bytes.size(), 4 + 4 * total);
    // The length is kept modulo 256. The case with 63 points makes 4 + 4 * 63 = 256 bytes, so its
    // length byte is 0.
    EXPECT_EQ(frame.bytes[0], static_cast<std::uint8_t>((4 + 4 * total) & 0xFF));
    EXPECT_EQ(frame.bytes,
              header_then(header_then({frame.bytes[0], 0x82, static_cast<std::uint8_t>(c.points[0]),
                                       static_cast<std::uint8_t>(c.points[1])},
                                      wires(slots[0].points, 0, c.points[0])),
                          wires(slots[1].points, 0, c.points[1])));
    // A slot that was skipped keeps its cursor at 0 and so loses no points.
    EXPECT_EQ(slots[0].cursor, c.points[0]);
    EXPECT_EQ(slots[1].cursor, c.points[1]);
  }
}

TEST(TargetDataFrames, CursorPastATruncatedTrajectoryTakesNothing) {
  std::array<TargetSlot, 2> slots{playing_slot(10, 0x1000), TargetSlot{}};
  // 10 - 25 in unsigned arithmetic would wrap to a huge number of remaining points, so the cursor
  // has to be compared with the size first. It is also left where it was, not pulled back to 10.
  slots[0].cursor = 25;
  EXPECT_TRUE(take_target_data(slots, 3, 31).bytes.empty());
  EXPECT_EQ(slots[0].cursor, 25u);
}

TEST(TargetUpload, FramesOfUpToThirtyOnePointsPerSlot) {
  const auto forty = playing_slot(40, 0x3000).points;
  const auto five = playing_slot(5, 0x4000, 2).points;

  // Uploads have the layout of streamed frames under code 0xA1. They are made from plain point
  // lists in one go, with no cursor or play state involved.
  const auto alone = trajectory_upload_frames(forty, {});
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[0], header_then({128, 0xA1, 31, 0}, wires(forty, 0, 31)));
  EXPECT_EQ(alone[1], header_then({40, 0xA1, 9, 0}, wires(forty, 31, 9)));

  const auto both = trajectory_upload_frames(forty, five);
  ASSERT_EQ(both.size(), 2u);
  // Both slots share the first frame: 31 + 5 points make 4 + 4 * 36 = 148 bytes. Slot 2 is then
  // finished, so the second frame carries slot 1's last 9 points and a count of 0.
  EXPECT_EQ(both[0],
            header_then(header_then({148, 0xA1, 31, 5}, wires(forty, 0, 31)), wires(five, 0, 5)));
  EXPECT_EQ(both[1], header_then({40, 0xA1, 9, 0}, wires(forty, 31, 9)));

  // No points means no frames, not a single empty one.
  EXPECT_TRUE(trajectory_upload_frames({}, {}).empty());
}

TEST(TargetStopAndHit, StopFrames) {
  // Each slot sets its own bit and the one two places higher: slot 1 gives 1 + 4 = 5, slot 2 gives
  // 2 + 8 = 0x0A, and both give 0x0F.
  const std::vector<std::pair<std::uint8_t, Bytes>> cases = {
      {1, {0x03, 0x85, 0x05}}, {2, {0x03, 0x85, 0x0A}}, {3, {0x03, 0x85, 0x0F}}};
  for (const auto& [mask, expected] : cases) {
    EXPECT_EQ(SimulatorCommands::stop_targets_command(stop_bits(mask)), expected)
        << "mask " << int{mask};
  }
}

TEST(TargetStopAndHit, HitBitsForOneAndTwoSlotHeads) {
  struct Case {
    std::uint8_t head_type;
    std::vector<std::uint8_t> slots;
    std::uint8_t bits;
  };
  // Head types 0x01 and 0x0F get one bit per slot, while 0x10 and 0x33 get the same pairs of bits
  // as a stop. The order of the slots does not matter, and a slot number of 255 adds nothing.
  const std::vector<Case> cases = {
      {0x01, {0}, 0x01},    {0x01, {1}, 0x02},    {0x0F, {0, 1}, 0x03},
      {0x10, {0}, 0x05},    {0x33, {1}, 0x0A},    {0x33, {1, 0}, 0x0F},
      {0x33, {255}, 0x00},  {0x01, {}, 0x00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_bits(c.slots, c.head_type), c.bits)
        << "head type " << int{c.head_type} << ", " << c.slots.size() << " slots";
  }
}

TEST(TargetEvents, SwitchesBuildTheEventMask) {
  constexpr std::uint8_t K = 2;  // unchanged
  struct Case {
    const char* name;
    std::uint8_t mask;
    // Position i drives bit i: 1 sets it, 0 clears it and K keeps what the mask had.
    std::array<std::uint8_t, 8> switches;
    bool swap;
    std::uint8_t expected;
  };
  // Swapping exchanges neighbours within the first three pairs. Switch 3 moves from bit 2 to bit 3
  // and switch 6 from bit 5 to bit 4, so 0x08 + 0x10 = 0x18, where unswapped they would give 0x24.
  // Bits 6 and 7 stay in place.
  const std::vector<Case> cases = {
      {"shots1 on", 0x00, {1, K, K, K, K, K, K, K}, false, 0x01},
      {"shots1 on, swapped", 0x00, {1, K, K, K, K, K, K, K}, true, 0x02},
      {"shots2 off, swapped", 0xFF, {K, 0, K, K, K, K, K, K}, true, 0xFE},
      {"s3 and s6, swapped", 0x00, {K, K, 1, K, K, 1, K, K}, true, 0x18},
      {"acoustic and power never swap", 0x00, {K, K, K, K, K, K, 1, 1}, true, 0xC0},
      {"all unchanged", 0x5A, {K, K, K, K, K, K, K, K}, false, 0x5A},
      {"all off", 0xFF, {0, 0, 0, 0, 0, 0, 0, 0}, true, 0x00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_event_switches(c.mask, c.switches, c.swap), c.expected) << c.name;
  }
}

TEST(TargetOled, StepsAndCommandFrame) {
  struct Case {
    const char* name;
    OledFunction steps;
    // nullopt means that to_command refuses to build the frame.
    std::optional<Bytes> expected;
  };
  // A message step is 1, two lengths, then both texts, each ended by a zero that its length
  // includes: "AB" counts as 3. Angles are halved to fit a byte, 91 becoming 45 by integer
  // division. The refused message needs 2 + 5 + 250 = 257 bytes, one more than a frame may have.
  const std::vector<Case> cases = {
      {"nothing", OledFunction(), Bytes{0x02, 0x9B}},
      {"clear", OledFunction().clear(), Bytes{0x03, 0x9B, 0x00}},
      {"message", OledFunction().message("AB", "xyz"),
       Bytes{0x0C, 0x9B, 0x01, 3, 4, 'A', 'B', 0, 'x', 'y', 'z', 0}},
      {"message with an empty line", OledFunction().message("", "Q"),
       Bytes{0x08, 0x9B, 0x01, 1, 2, 0, 'Q', 0}},
      {"pie halves both angles", OledFunction().pie(64, 91, 360),
       Bytes{0x06, 0x9B, 0x02, 64, 45, 180}},
      {"battery", OledFunction().battery(7, 8, 255), Bytes{0x06, 0x9B, 0x03, 7, 8, 255}},
      {"steps in order", OledFunction().clear().battery(1, 2, 3),
       Bytes{0x07, 0x9B, 0x00, 0x03, 1, 2, 3}},
      {"a frame too long is refused", OledFunction().message(std::string(200, 'a'),
                                                             std::string(50, 'b')),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.steps.to_command(), c.expected) << c.name;
  }
  // is_empty looks at the steps, not at the frame: a function without steps still yields the
  // two-byte command above.
  EXPECT_TRUE(OledFunction().is_empty());
  EXPECT_FALSE(OledFunction().clear().is_empty());
}

TEST(TargetOled, FullFrameHasLengthByteZero) {
  // 5 step bytes + 249 text bytes = 254 steps, 256 bytes in all.
  const auto frame = OledFunction().message(std::string(200, 'a'), std::string(49, 'b')).to_command();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 256u);
  // 256 does not fit into the length byte and wraps to 0, so a zero there stands for a full frame.
  EXPECT_EQ((*frame)[0], 0x00);
}

}  // namespace
}  // namespace bk
