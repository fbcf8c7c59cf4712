// The line search's steps: voting, the value histogram, line geometry, and line drawing
// (the search itself is in image_line_search_test.cpp).
#include <algorithm>
#include <optional>
#include <tuple>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image/bresenham.h"
#include "image/hough_histogram.h"
#include "image/hough_voting.h"
#include "image/line_geometry.h"

namespace bk::image {
namespace {

TEST(HoughVoting, AccumulatorIs360WideWithOneRowPerPixelOfDiagonal) {
  struct Case {
    int width, height, rows;
  } cases[] = {{3, 4, 5}, {100, 101, 142}, {640, 480, 800}, {1600, 1200, 2000}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const GreyImage accumulator = vote_lines(GreyImage(c.width, c.height));
    EXPECT_EQ(accumulator.width, 360);
    EXPECT_EQ(accumulator.height, c.rows);
  }
}

int total_votes(const GreyImage& accumulator) {
  int total = 0;
  for (std::uint8_t v : accumulator.values) total += v;
  return total;
}

TEST(HoughVoting, OnlyPixelsInsideTheVotingRegionVote) {
  // Region: y from 50 to h-101, x from 0 to w-101; none at all when h <= 150.
  struct Case {
    int width, height, x, y;
    bool votes;
  } cases[] = {
      {400, 300, 0, 50, true},    {400, 300, 0, 49, false},  {400, 300, 299, 199, true},
      {400, 300, 300, 199, false}, {400, 300, 10, 200, false}, {400, 151, 0, 50, true},
      {400, 150, 0, 50, false},   {400, 100, 0, 50, false},  {120, 300, 19, 100, true},
      {120, 300, 20, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pixel " << c.x << "," << c.y);
    GreyImage edges(c.width, c.height);
    edges.at(c.x, c.y) = 255;
    // One vote per angle column, or none.
    EXPECT_EQ(total_votes(vote_lines(edges)), c.votes ? 360 : 0);
  }
}

TEST(HoughVoting, AnyNonZeroEdgeValueVotes) {
  GreyImage edges(400, 300);
  edges.at(10, 60) = 1;
  EXPECT_EQ(total_votes(vote_lines(edges)), 360);
}

TEST(HoughVoting, DistancesAreMeasuredFromTheCentreWithNegativesCountedAsZero) {
  // 400×300: the centre is (200, 150).
  struct Case {
    int x, y;
    std::vector<std::pair<int, int>> cells;  // (row ρ, column) that must hold one vote
  } cases[] = {
      // On the centre every angle gives ρ = 0.
      {200, 150, {{0, 0}, {0, 90}, {0, 180}, {0, 270}, {0, 359}}},
      // 10 right of it: θ = 0 gives 10; θ near -180 gives -10, counted as 0.
      {210, 150, {{10, 180}, {0, 0}}},
      // 20 below it: θ near +90 (column 270) gives 20, θ near -90 (column 90) gives 0.
      {200, 170, {{20, 270}, {0, 90}, {0, 180}}},
      // (+30, -40) from the centre: θ = 0 gives 30, θ near -90 gives 40.
      {230, 110, {{30, 180}, {40, 90}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
    GreyImage edges(400, 300);
    edges.at(c.x, c.y) = 255;
    const GreyImage accumulator = vote_lines(edges);
    for (const auto& [rho, column] : c.cells) EXPECT_EQ(accumulator.at(column, rho), 1) << rho << "," << column;
  }
}

TEST(HoughVoting, CellsStopAt255) {
  // 330 pixels of one vertical line, 20 right of the centre: all vote for (20, θ = 0).
  GreyImage edges(400, 500);
  for (int y = 50; y < 380; ++y) edges.at(220, y) = 255;
  const GreyImage accumulator = vote_lines(edges);
  EXPECT_EQ(accumulator.at(180, 20), 255);
}

TEST(HoughHistogram, CountsValuesAndSuggestsTheTenthBrightestLessOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, int>> cells;  // value, how many cells
    int suggested;
  } cases[] = {
      {"ten at 100", {{100, 10}}, 99},
      {"nine at 100, one at 50", {{100, 9}, {50, 1}}, 49},
      {"five at 200, five at 150", {{200, 5}, {150, 5}, {3, 40}}, 149},
      {"value 255 is not counted", {{255, 20}, {7, 10}}, 6},
      {"nine cells only", {{90, 9}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GreyImage accumulator;
    accumulator.width = 1;
    for (const auto& [value, count] : c.cells) accumulator.values.insert(accumulator.values.end(), count, value);
    accumulator.height = int(accumulator.values.size());
    const ValueHistogram histogram = value_histogram(accumulator);
    for (const auto& [value, count] : c.cells) EXPECT_EQ(histogram[value], unsigned(count));
    EXPECT_EQ(suggested_threshold(histogram), c.suggested);
  }
}

void expect_segment_near(const Segment& got, const Segment& want, float tolerance = 0.05f) {
  EXPECT_NEAR(got.x1, want.x1, tolerance);
  EXPECT_NEAR(got.y1, want.y1, tolerance);
  EXPECT_NEAR(got.x2, want.x2, tolerance);
  EXPECT_NEAR(got.y2, want.y2, tolerance);
}

TEST(LineGeometry, PeaksBecomeSegmentsBetweenTheirBorderCrossings) {
  // 640×480: centre (320, 240); 50 / cos 45° = 70.71.
  struct Case {
    const char* name;
    float theta, rho;
    std::optional<Segment> segment;
  } cases[] = {
      // x + y = 560 + 70.71: crosses the top and the bottom edge.
      {"normal at 45", 45, 50, Segment{630.71f, 0, 151.71f, 479}},
      // y = x - 150.71: crosses the top and the bottom edge the other way.
      {"normal at -45", -45, 50, Segment{150.71f, 0, 629.71f, 479}},
      // x + y = 560 - 70.71: the line on the other side of the centre.
      {"normal at -135", -135, 50, Segment{489.29f, 0, 10.29f, 479}},
      {"normal at 90 is horizontal", 90, 40, Segment{0, 280, 639, 280}},
      {"normal at 0 is vertical", 0, 40, Segment{360, 0, 360, 479}},
      {"through the centre at 45 is its diagonal", 45, 0, Segment{560, 0, 81, 479}},
      {"through the centre at -45", -45, 0, Segment{80, 0, 559, 479}},
      {"beyond the picture", 45, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segment = segment_in_picture(c.theta, c.rho, 640, 480);
    ASSERT_EQ(segment.has_value(), c.segment.has_value());
    if (segment) expect_segment_near(*segment, *c.segment);
  }
}

// The normal form (θ°, ρ about the centre) of the line through two points of a picture.
std::pair<float, float> line_through(double ax, double ay, double bx, double by, int width, int height) {
  const double theta = std::atan2(bx - ax, -(by - ay));
  const double rho = std::cos(theta) * (ax - width / 2.0) + std::sin(theta) * (ay - height / 2.0);
  return {float(theta * 57.29578), float(rho)};
}

TEST(LineGeometry, OnlyExactlyTwoCrossingsMakeASegment) {
  // 101×101, centre (50.5, 50.5).
  struct Case {
    const char* name;
    std::pair<float, float> line;
    std::optional<Segment> segment;
  } cases[] = {
      // Each corner is both a column's and a row's crossing, and counts once.
      {"corner to corner", line_through(0, 100, 100, 0, 101, 101), Segment{0, 100, 100, 0}},
      {"touching one corner only", line_through(-1, 1, 1, -1, 101, 101), std::nullopt},
      {"missing the picture", {45, 500}, std::nullopt},
      {"left and top edges", line_through(0, 71, 71, 0, 101, 101), Segment{0, 71, 71, 0}},
      {"left and right edges", line_through(0, 55.45, 100, 65.45, 101, 101), Segment{0, 55.45f, 100, 65.45f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segment = segment_in_picture(c.line.first, c.line.second, 101, 101);
    ASSERT_EQ(segment.has_value(), c.segment.has_value());
    if (segment) expect_segment_near(*segment, *c.segment, 0.01f);
  }
}

TEST(LineGeometry, ExtrapolationsNameTheCentreCrossings) {
  // What "EXTRAPOLATE" prints: the centre row's and the centre column's crossings.
  const Intercepts vertical = centre_intercepts(0, 40, 320, 240);
  EXPECT_FLOAT_EQ(vertical.x, 360);
  EXPECT_TRUE(std::isinf(vertical.y));
  const Intercepts diagonal = centre_intercepts(45, 50, 320, 240);
  EXPECT_NEAR(diagonal.x, 390.71f, 0.01f);
  EXPECT_NEAR(diagonal.y, 310.71f, 0.01f);
}

TEST(LineGeometry, OnlyDiagonalAnglesAreWanted) {
  struct Case {
    Segment segment;
    float degrees;
    bool wanted;
  } cases[] = {
      {{0, 0, 10, 10}, 45, true},     {{10, 0, 0, 10}, 45, true},
      {{0, 0, 10, -10}, 135, true},   {{0, 0, 0, 10}, 0, false},
      {{0, 10, 0, 0}, 180, false},    {{0, 0, 10, 0}, 90, false},
      {{0, 0, 10, 22.0f}, 24.44f, false}, {{0, 0, 10, 21.0f}, 25.46f, true},
      {{0, 0, 10, 4.5f}, 65.77f, false},  {{0, 0, 10, -21.0f}, 154.54f, true},
      {{0, 0, 10, -22.0f}, 155.56f, false}, {{0, 0, 10, -4.8f}, 115.64f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.segment.x2 << "," << c.segment.y2);
    const float degrees = angle_from_vertical(c.segment);
    EXPECT_NEAR(degrees, c.degrees, 0.01f);
    EXPECT_EQ(is_wanted_angle(degrees), c.wanted);
  }
  for (float edge : {25.0f, 65.0f, 115.0f, 155.0f}) EXPECT_FALSE(is_wanted_angle(edge)) << edge;
}

TEST(LineGeometry, DuplicatesAreCloseInEveryCoordinate) {
  const Segment base{100, 0, 300, 479};
  struct Case {
    Segment other;
    bool duplicate;
  } cases[] = {
      {{100, 0, 300, 479}, true},      {{129.9f, 29.9f, 270.1f, 449.1f}, true},
      {{130, 0, 300, 479}, false},     {{100, 0, 300, 449}, false},
      {{70.1f, 0, 300, 479}, true},    {{100, -30, 300, 479}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.other.x1 << "," << c.other.y1 << " " << c.other.x2 << "," << c.other.y2);
    EXPECT_EQ(is_near_duplicate(base, c.other), c.duplicate);
    EXPECT_EQ(is_near_duplicate(c.other, base), c.duplicate);
  }
}

std::set<std::pair<int, int>> drawn(const GreyImage& image) {
  std::set<std::pair<int, int>> pixels;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.at(x, y) == 255) pixels.insert({x, y});
  return pixels;
}

TEST(Bresenham, DrawsEightConnectedLinesWithBothEnds) {
  struct Case {
    int x0, y0, x1, y1;
    std::set<std::pair<int, int>> pixels;
  } cases[] = {
      {1, 1, 1, 1, {{1, 1}}},
      {0, 0, 3, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {2, 3, 2, 0, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
      {4, 2, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
      {0, 4, 2, 0, {{0, 4}, {1, 3}, {1, 2}, {2, 1}, {2, 0}}},
      // Partly outside: the inside part is drawn, nothing else.
      {-2, 2, 2, 2, {{0, 2}, {1, 2}, {2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1);
    GreyImage image(5, 5, 7);
    draw_line(image, c.x0, c.y0, c.x1, c.y1, 255);
    EXPECT_EQ(drawn(image), c.pixels);
    for (std::uint8_t v : image.values) ASSERT_TRUE(v == 7 || v == 255);
  }
}

}  // namespace
}  // namespace bk::image
