// The line search on edge maps drawn by hand: signed votes, accumulator peaks, the fit to
// the edge pixels, the support a line needs, and the search as a whole (every edge once,
// strong lines never lost, a line through the centre kept, noise and short or
// axis-parallel edges giving none).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "image/bresenham.h"
#include "image/hough_voting.h"
#include "image/line_fit.h"
#include "image/peak_scan.h"

namespace bk::image {
namespace {

struct Drawn {
  int x1, y1, x2, y2;
};

GreyImage edge_map(int width, int height, const std::vector<Drawn>& lines) {
  GreyImage edges(width, height);
  for (const Drawn& l : lines) draw_line(edges, l.x1, l.y1, l.x2, l.y2, 255);
  return edges;
}

TEST(LineVotes, DistancesAreSignedSoTheCentreHasItsOwnCell) {
  // 400×300, centre (200, 150); angle index a is row a + 90.
  struct Case {
    int x, y;
    int index, rho;  // a cell that must hold the pixel's vote
  } cases[] = {{200, 150, 0, 0}, {200, 150, 45, 0}, {190, 150, 0, -10}, {210, 150, 0, 10},
               {200, 130, 89, -20}, {200, 130, -90, 20}, {230, 110, 45, -7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y << " index " << c.index);
    GreyImage edges(400, 300);
    edges.at(c.x, c.y) = 255;
    const LineVotes votes = count_votes(edges);
    EXPECT_EQ(votes.at(c.index + 90, c.rho), 1);
    std::int64_t total = 0;
    for (std::int32_t v : votes.counts) total += v;
    EXPECT_EQ(total, 180) << "one vote per angle";
  }
}

TEST(LineVotes, CountsDoNotSaturate) {
  // 330 pixels of one vertical line, 20 right of the centre.
  GreyImage edges(400, 500);
  for (int y = 50; y < 380; ++y) edges.at(220, y) = 255;
  EXPECT_EQ(count_votes(edges).at(90, 20), 330);
  EXPECT_EQ(vote_lines(edges).at(180, 20), 255) << "the inspection picture still stops at 255";
}

// Votes with cells set at (angle index, distance).
LineVotes votes_with(std::vector<std::tuple<int, int, std::int32_t>> cells) {
  LineVotes votes;
  votes.half = 50;
  votes.counts.assign(std::size_t(LineVotes::kAngles) * std::size_t(votes.distances()), 0);
  for (const auto& [index, rho, count] : cells)
    votes.counts[std::size_t((index + 90) * votes.distances() + rho + votes.half)] = count;
  return votes;
}

TEST(AccumulatorPeaks, PeaksBeatTheirNeighbourhoodAndLieNearTheWantedAngles) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, int, std::int32_t>> cells;
    std::vector<std::pair<int, int>> peaks;  // (angle index, distance), in order
  } cases[] = {
      {"one cell", {{45, 10, 100}}, {{45, 10}}},
      {"below the minimum", {{45, 10, 67}}, {}},
      {"a weaker neighbour is absorbed", {{45, 10, 100}, {46, 12, 90}}, {{45, 10}}},
      {"beyond the neighbourhood both stand", {{45, 10, 100}, {45, 13, 90}}, {{45, 10}, {45, 13}}},
      {"equal neighbours: the first wins", {{45, 10, 90}, {47, 10, 90}}, {{45, 10}}},
      {"negative angles and distances", {{-40, -30, 80}}, {{-40, -30}}},
      {"outside the angle band", {{20, 10, 200}, {70, 10, 200}, {-10, 0, 200}, {85, 5, 200}}, {}},
      // 100 votes amid cells of 60 (below the minimum) rise 40; 90 votes alone rise 90.
      {"the one rising most comes first",
       {{30, 0, 100}, {30, -8, 60}, {30, -5, 60}, {30, -3, 60}, {30, 3, 60}, {30, 5, 60}, {30, 8, 60}, {50, 20, 90}},
       {{50, 20}, {30, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int>> found;
    for (const Peak& p : accumulator_peaks(votes_with(c.cells), 68)) found.emplace_back(p.angle_row - 90, p.rho);
    EXPECT_EQ(found, c.peaks);
  }
}

TEST(LineFit, SettlesOnTheEdgeFromAGuessADegreeOff) {
  // A line at θ = 37.3°, ρ = 41.6 about the centre of 640×480, drawn pixel by pixel.
  const double theta = 37.3 * std::numbers::pi / 180, rho = 41.6;
  GreyImage edges(640, 480);
  for (int x = 0; x < 640; ++x) {
    const double y = 240 + (rho - std::cos(theta) * (x - 320)) / std::sin(theta);
    if (y >= 0 && y < 480) edges.at(x, int(std::lround(y))) = 255;
  }
  struct Case {
    double theta_off_degrees, rho_off;
  } cases[] = {{0, 0}, {1.0, 0}, {-1.0, 2}, {0.5, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.theta_off_degrees << "° " << c.rho_off);
    const auto fitted = fit_to_edges(edges, {theta + c.theta_off_degrees * std::numbers::pi / 180, rho + c.rho_off});
    ASSERT_TRUE(fitted.has_value());
    EXPECT_NEAR(fitted->theta * 180 / std::numbers::pi, 37.3, 0.05);
    EXPECT_NEAR(fitted->rho, rho, 0.2);
  }
  EXPECT_FALSE(fit_to_edges(GreyImage(640, 480), {theta, rho}).has_value()) << "nothing to fit";
}

TEST(LineSupport, AnEdgeStandsOutFromNoiseButNoiseDoesNot) {
  const NormalLine diagonal{std::numbers::pi / 4, 0};  // x + y = 560 in 640×480
  GreyImage clean = edge_map(640, 480, {{560, 0, 81, 479}});
  const LineSupport on_edge = line_support(clean, diagonal);
  EXPECT_GE(on_edge.on, 470);
  EXPECT_EQ(on_edge.beside, 0);
  EXPECT_NEAR(on_edge.clear_length(), on_edge.on * std::sqrt(2.0), 1e-6) << "a 45° step covers √2 pixels";

  // A tenth of all pixels set at random: as busy beside the line as on it.
  GreyImage noise(640, 480);
  std::mt19937 random(7);
  for (auto& v : noise.values) v = random() % 10 == 0 ? 255 : 0;
  EXPECT_LT(line_support(noise, diagonal).clear_length(), kPeakThresholdBase);

  // The same edge in that noise still stands out.
  GreyImage both = noise;
  draw_line(both, 560, 0, 81, 479, 255);
  EXPECT_GE(line_support(both, diagonal).clear_length(), 2 * kPeakThresholdBase);
}

TEST(LineSupport, ErasingALineLeavesNothingBehindIt) {
  GreyImage edges = edge_map(640, 480, {{560, 0, 81, 479}, {80, 0, 559, 479}});
  erase_line(edges, {std::numbers::pi / 4, 0}, 2.0);
  const NormalLine other{-std::numbers::pi / 4, 0};
  EXPECT_EQ(line_support(edges, {std::numbers::pi / 4, 0}).on, 0);
  EXPECT_GE(line_support(edges, other).on, 470) << "the crossing line keeps its pixels but a few";
}

std::vector<Segment> search(const GreyImage& edges) {
  std::vector<Segment> found;
  for (const FoundLine& line : search_lines(count_votes(edges), edges).lines) found.push_back(line.segment);
  return found;
}

bool near(const Segment& s, float x1, float y1, float x2, float y2, float tolerance = 2.0f) {
  auto close = [&](float a, float b) { return std::fabs(a - b) <= tolerance; };
  return (close(s.x1, x1) && close(s.y1, y1) && close(s.x2, x2) && close(s.y2, y2)) ||
         (close(s.x1, x2) && close(s.y1, y2) && close(s.x2, x1) && close(s.y2, y1));
}

TEST(LineSearch, FindsEveryDiagonalEdgeOnce) {
  // 640×480; segments given end to end across the picture.
  struct Case {
    const char* name;
    std::vector<Drawn> drawn;
    std::vector<Drawn> expected;  // as border crossings
  } cases[] = {
      {"a 45° line through the centre", {{560, 0, 81, 479}}, {{560, 0, 81, 479}}},
      {"the other diagonal through the centre", {{80, 0, 559, 479}}, {{80, 0, 559, 479}}},
      // A kite of four edges, each drawn between its corners only.
      {"a kite", {{280, 70, 470, 230}, {470, 230, 300, 400}, {300, 400, 120, 220}, {120, 220, 280, 70}},
       {{197, 0, 639, 372}, {639, 61, 221, 479}, {0, 100, 379, 479}, {0, 332, 355, 0}}},
      // Five strong lines: none is lost to the others.
      {"five lines",
       {{560, 0, 81, 479}, {80, 0, 559, 479}, {300, 0, 639, 339}, {639, 100, 260, 479}, {0, 150, 329, 479}},
       {{560, 0, 81, 479}, {80, 0, 559, 479}, {300, 0, 639, 339}, {639, 100, 260, 479}, {0, 150, 329, 479}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Segment> found = search(edge_map(640, 480, c.drawn));
    for (const Drawn& e : c.expected) {
      const auto hits = std::count_if(found.begin(), found.end(), [&](const Segment& s) {
        return near(s, float(e.x1), float(e.y1), float(e.x2), float(e.y2), 3.0f);
      });
      EXPECT_EQ(hits, 1) << e.x1 << "," << e.y1 << " " << e.x2 << "," << e.y2;
    }
    EXPECT_EQ(found.size(), c.expected.size());
  }
}

TEST(LineSearch, GivesNoLineForWhatIsNoDiagonalEdge) {
  GreyImage noise(640, 480);
  std::mt19937 random(11);
  for (auto& v : noise.values) v = random() % 4 == 0 ? 255 : 0;
  struct Case {
    const char* name;
    GreyImage edges;
  } cases[] = {
      {"horizontal and vertical lines", edge_map(640, 480, {{0, 200, 639, 200}, {300, 0, 300, 479}})},
      {"lines at 20° and 70° from vertical", edge_map(640, 480, {{250, 0, 425, 479}, {0, 100, 639, 333}})},
      {"a diagonal shorter than the support needed", edge_map(640, 480, {{300, 200, 340, 240}})},
      {"a quarter of all pixels at random", noise},
      {"nothing", GreyImage(640, 480)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(search(c.edges).empty());
  }
}

TEST(LineSearch, CloseParallelEdgesMergeIntoOneLineBetweenThem) {
  // Two 45° lines 2 pixels apart along x (1.4 pixels apart): one line, in between.
  const std::vector<Segment> found = search(edge_map(640, 480, {{559, 0, 80, 479}, {561, 0, 82, 479}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(near(found[0], 560, 0, 81, 479, 1.5f)) << found[0].x1 << "," << found[0].y1 << " " << found[0].x2 << "," << found[0].y2;
}

TEST(LineSearch, ShortPicturesCastNoVotes) {
  for (int height : {150, 100}) {
    SCOPED_TRACE(height);
    const GreyImage edges = edge_map(640, height, {{0, 0, 149, 149}, {300, 0, 150, 149}});
    EXPECT_TRUE(search(edges).empty());
  }
}

}  // namespace
}  // namespace bk::image
