// The head frame splitter: complete frames come off the front, the rest waits.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bk
