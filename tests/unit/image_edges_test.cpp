// The edge detector on pictures small enough to know the answer by hand: thresholds that
// scale with the picture, one-pixel-wide edges, and a frame that is no edge.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/canny.h"

namespace bk::image {
namespace {

// A picture with a bright square (contrast 200) on the left and a separate one of the
// given contrast on the right, both on a background of 20.
GreyImage two_squares(int faint_contrast) {
  GreyImage image(120, 60, 20);
  for (int y = 15; y < 45; ++y) {
    for (int x = 10; x < 40; ++x) image.at(x, y) = 220;
    // The sum must fit a byte, so the contrast may be at most 235; the largest used here is 200.
    for (int x = 70; x < 100; ++x) image.at(x, y) = static_cast<std::uint8_t>(20 + faint_contrast);
  }
  return image;
}

int edges_in(const GreyImage& edges, int x_from, int x_to, int y_from = 0, int y_to = -1) {
  if (y_to < 0) y_to = edges.height;
  int count = 0;
  for (int y = y_from; y < y_to; ++y)
    for (int x = x_from; x < x_to; ++x)
      if (edges.at(x, y) == 255) ++count;
  return count;
}

TEST(Canny, ThresholdsAreFractionsOfTheLargestGradient) {
  // The faint square is an edge of its own only when its contrast reaches 18% of the
  // bright one's: the thresholds scale with the picture, not with absolute grey levels.
  struct Case {
    int faint_contrast;
    bool faint_found;
  } cases[] = {{20, false}, {32, false}, {40, true}, {200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faint_contrast);
    const GreyImage edges = canny(two_squares(c.faint_contrast));
    EXPECT_GT(edges_in(edges, 0, 55), 0);
    EXPECT_EQ(edges_in(edges, 55, 120) > 0, c.faint_found);
    for (std::uint8_t v : edges.values) ASSERT_TRUE(v == 0 || v == 255);
  }
}

// Without any gradient, fractions of the largest one are zero too, so this depends on zero never
// counting as an edge. Black, mid-grey and white show that the grey level itself plays no part.
TEST(Canny, FlatPicturesHaveNoEdges) {
  for (std::uint8_t value : {0, 128, 255}) {
    // The cast makes the trace print a number; a byte would be shown as a character.
    SCOPED_TRACE(int(value));
    EXPECT_EQ(canny(GreyImage(30, 20, value)), GreyImage(30, 20));
  }
}

TEST(Canny, AStepBecomesOneLineOnePixelWideAndTheFrameIsNoEdge) {
  // Dark on one side of x = 20 (or y = 20), bright on the other, up to the picture's
  // border: the border repeats, so only the step itself is an edge.
  struct Case {
    const char* name;
    int width, height;
    bool vertical_step;
  } cases[] = {{"vertical step", 40, 24, true}, {"horizontal step", 24, 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GreyImage image(c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) image.at(x, y) = (c.vertical_step ? x : y) >= 20 ? 200 : 10;
    const GreyImage edges = canny(image);
    const int lines = c.vertical_step ? c.height : c.width;
    for (int i = 0; i < lines; ++i) {
      std::vector<int> ridge;
      for (int j = 0; j < 40; ++j)
        if ((c.vertical_step ? edges.at(j, i) : edges.at(i, j)) == 255) ridge.push_back(j);
      ASSERT_EQ(ridge.size(), 1u) << "line " << i;
      EXPECT_TRUE(ridge[0] == 19 || ridge[0] == 20) << ridge[0];
    }
  }
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) count += task.is_directory() ? 1 : 0;
  return count;
}

TEST(Canny, RunsOnTheCallingThreadAlone) {
  // The analysis runs on the Vorn's event thread; a library worker pool would be threads
  // nobody here owns or joins. A large busy picture is where a pool would be used.
  GreyImage image(1600, 1200, 20);
  for (int y = 100; y < 1100; ++y)
    for (int x = 100; x < 1500; ++x) image.at(x, y) = static_cast<std::uint8_t>((x * 7 + y * 3) % 251);
  const std::size_t before = threads_of_this_process();
  for (int run = 0; run < 3; ++run) EXPECT_FALSE(canny(image).values.empty());
  EXPECT_EQ(threads_of_this_process(), before);
}

}  // namespace
}  // namespace bk::image
