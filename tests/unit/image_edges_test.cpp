// The edge detector's steps, each on pictures small enough to know the answer by hand:
// smoothing, gradients, non-maximum suppression, hysteresis, and the whole detector.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/canny.h"
#include "image/gaussian_blur.h"
#include "image/gradients.h"
#include "image/hysteresis.h"
#include "image/non_max_suppression.h"

namespace bk::image {
namespace {

// Kernels for four sigmas are checked for length, unit sum, symmetry and Gaussian fall-off. The
// third sigma of 2.1 shows the rounding up: 3σ = 6.3 becomes a radius of 7, so 15 taps, where
// rounding down would give 13.
TEST(GaussianKernel, SizeNormalisationAndFallOff) {
  struct Case {
    float sigma;
    std::size_t taps;  // 2 × ceil(3σ) + 1
  } cases[] = {{0.5f, 5}, {1.0f, 7}, {2.0f, 13}, {2.1f, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    const std::vector<float> kernel = gaussian_kernel(c.sigma);
    // A fatal check, because the loop below indexes outwards from the centre and a wrong length
    // would make those comparisons meaningless.
    ASSERT_EQ(kernel.size(), c.taps);
    double sum = 0;
    for (float w : kernel) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    const std::size_t centre = kernel.size() / 2;
    for (std::size_t k = 1; k <= centre; ++k) {
      EXPECT_FLOAT_EQ(kernel[centre - k], kernel[centre + k]);
      // Dividing by the centre tap cancels the normalisation factor, so the ratio can be compared
      // with the bare exponential. For σ = 1 and k = 1 it is exp(-0.5), about 0.607.
      const double expected = std::exp(-double(k * k) / (2.0 * c.sigma * c.sigma));
      EXPECT_NEAR(kernel[centre + k] / kernel[centre], expected, 1e-5) << "tap " << k;
    }
  }
}

// At σ = 2 the kernel reaches 6 pixels each way, so in the 1×1 picture and across the 3-pixel
// width it runs past both borders at once. The repetition has to cope with distances greater than
// the picture itself.
TEST(GaussianBlur, FlatPicturesStayFlatUpToTheirBorders) {
  // Repeating the border keeps a flat picture flat; zero padding would darken its frame.
  struct Case {
    int width, height;
    std::uint8_t value;
  } cases[] = {{1, 1, 77}, {3, 50, 200}, {40, 7, 13}, {30, 30, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const FloatImage smoothed = gaussian_blur(GreyImage(c.width, c.height, c.value), 2.0f);
    ASSERT_EQ(smoothed.width, c.width);
    ASSERT_EQ(smoothed.height, c.height);
    for (float v : smoothed.values) ASSERT_NEAR(v, c.value, 1e-3);
  }
}

// Blurring along x and then y multiplies the two one-dimensional weights, so a pixel offset by
// (dx, dy) receives 200 × k[dx] × k[dy]. The impulses lie at least 9 pixels from the borders,
// beyond the radius of 6, so the whole spread fits. Unequal sides and off-centre positions would
// expose swapped axes.
TEST(GaussianBlur, AnImpulseSpreadsAsTheKernelAlongBothAxes) {
  struct Case {
    int width, height, x, y;
  } cases[] = {{31, 31, 15, 15}, {25, 40, 10, 20}, {60, 20, 40, 9}};
  const std::vector<float> kernel = gaussian_kernel(2.0f);
  const int radius = static_cast<int>(kernel.size() / 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "impulse at " << c.x << "," << c.y);
    GreyImage image(c.width, c.height);
    image.at(c.x, c.y) = 200;
    const FloatImage smoothed = gaussian_blur(image, 2.0f);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int dx = x - c.x, dy = y - c.y;
        // Beyond the radius the kernel has no tap, so this test also keeps the two index
        // expressions below within its bounds.
        const float expected = (std::abs(dx) > radius || std::abs(dy) > radius)
                                   ? 0.0f
                                   : 200.0f * kernel[dx + radius] * kernel[dy + radius];
        ASSERT_NEAR(smoothed.at(x, y), expected, 1e-3) << "at " << x << "," << y;
      }
    }
  }
}

// A float plane holding f(x, y) at every pixel.
template <class F>
FloatImage plane(int width, int height, F f) {
  FloatImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.at(x, y) = f(float(x), float(y));
  return image;
}

// Opposite directions share a sector, since suppression compares both sides anyway. As y grows
// downwards, x + y rises to the lower right and is Falling. Its gx and gy are both 8, so the
// magnitude is √128 = 8√2.
TEST(SobelGradients, RampsGiveTheirSlopeAndDirection) {
  // Inside the picture a ramp of slope s gives 8s per axis (weights 1, 2, 1 over two pixels).
  struct Case {
    const char* name;
    float (*f)(float, float);
    float magnitude;
    GradientSector sector;
  } cases[] = {
      {"rising to the right", [](float x, float) { return 3 * x; }, 24.0f, GradientSector::Across},
      {"rising to the left", [](float x, float) { return 100 - 2 * x; }, 16.0f, GradientSector::Across},
      {"rising downwards", [](float, float y) { return 5 * y; }, 40.0f, GradientSector::Down},
      {"rising to the lower right", [](float x, float y) { return x + y; }, 8 * std::sqrt(2.0f), GradientSector::Falling},
      {"rising to the upper left", [](float x, float y) { return 50 - x - y; }, 8 * std::sqrt(2.0f), GradientSector::Falling},
      {"rising to the upper right", [](float x, float y) { return 50 + x - y; }, 8 * std::sqrt(2.0f), GradientSector::Rising},
      {"flat", [](float, float) { return 9.0f; }, 0.0f, GradientSector::Across},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Gradients g = sobel_gradients(plane(9, 7, c.f));
    // The outermost pixels are left out because their repeated neighbours flatten the slope; the
    // next test covers them.
    for (int y = 1; y < 6; ++y) {
      for (int x = 1; x < 8; ++x) {
        ASSERT_NEAR(g.magnitude.at(x, y), c.magnitude, 1e-3) << x << "," << y;
        ASSERT_EQ(g.sector.at(x, y), c.sector) << x << "," << y;
      }
    }
  }
}

// On this ramp of slope 10 the inner magnitude is 80. Column 0 repeats itself to its left, so its
// difference is 10 - 0 instead of 20, and the weights 1 + 2 + 1 make that 40.
TEST(SobelGradients, BorderPixelsRepeatSoTheFrameIsNoEdge) {
  const Gradients g = sobel_gradients(plane(6, 5, [](float x, float) { return 10 * x; }));
  // Along the ramp the end columns see only one side: half the inner slope.
  EXPECT_NEAR(g.magnitude.at(0, 2), 40.0f, 1e-3);
  EXPECT_NEAR(g.magnitude.at(5, 2), 40.0f, 1e-3);
  // Across it the top and bottom rows see no change at all.
  EXPECT_NEAR(g.magnitude.at(2, 0), 80.0f, 1e-3);
  EXPECT_NEAR(g.magnitude.at(2, 4), 80.0f, 1e-3);
}

TEST(GradientSector, BoundariesAt22AndA67Degrees) {
  struct Case {
    float gx, gy;
    GradientSector sector;
  } cases[] = {
      {1, 0, GradientSector::Across},      {-1, 0.41f, GradientSector::Across},
      {1, 0.42f, GradientSector::Falling}, {1, 2.41f, GradientSector::Falling},
      {-1, -2.0f, GradientSector::Falling}, {1, 2.42f, GradientSector::Down},
      {0, -1, GradientSector::Down},       {-1, 0.5f, GradientSector::Rising},
      {1, -2.0f, GradientSector::Rising},  {0, 0, GradientSector::Across},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gx << "," << c.gy);
    EXPECT_EQ(gradient_sector(c.gx, c.gy), c.sector);
  }
}

// The centre, 5, survives when it is strictly greater than the neighbour behind and at least equal
// to the one ahead. Of two equal pixels side by side the first therefore stays and the second
// goes, so a tie neither doubles the line nor erases it.
TEST(NonMaxSuppression, ComparesOnlyAlongTheSectorWithTiesKeptAhead) {
  struct Offset {
    int dx, dy;
  };
  struct Sector {
    GradientSector sector;
    // The step to the neighbour ahead, with y downwards; the one behind is its mirror image
    // through the centre. Rising thus looks ahead to the lower left.
    Offset ahead;
  } sectors[] = {{GradientSector::Across, {1, 0}},
                 {GradientSector::Falling, {1, 1}},
                 {GradientSector::Down, {0, 1}},
                 {GradientSector::Rising, {-1, 1}}};
  struct Case {
    float behind, ahead;
    bool kept;
  } cases[] = {{3, 3, true}, {5, 3, false}, {3, 5, true}, {6, 3, false}, {3, 6, false}};
  for (const auto& s : sectors) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "sector " << int(s.sector) << " behind " << c.behind
                                      << " ahead " << c.ahead);
      // Every other neighbour is larger: only the two along the sector may matter.
      Gradients g{FloatImage(3, 3, 9.0f), Plane<GradientSector>(3, 3, s.sector)};
      g.magnitude.at(1, 1) = 5;
      g.magnitude.at(1 - s.ahead.dx, 1 - s.ahead.dy) = c.behind;
      g.magnitude.at(1 + s.ahead.dx, 1 + s.ahead.dy) = c.ahead;
      const FloatImage thin = suppress_non_maxima(g);
      EXPECT_EQ(thin.at(1, 1), c.kept ? 5.0f : 0.0f);
      // The frame holds 9, more than the centre, and must still come out zero: border pixels are
      // not passed on as maxima.
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
          if (x == 1 && y == 1) continue;
          EXPECT_EQ(thin.at(x, y), 0.0f) << "frame " << x << "," << y;
        }
      }
    }
  }
}

// Smoothing, gradients and suppression run together here, on a step between positions 19 and 20.
TEST(NonMaxSuppression, ABlurredStepBecomesOnePixelWide) {
  struct Case {
    const char* name;
    int width, height;
    bool vertical_step;  // dark left, bright right; otherwise dark top, bright bottom
  } cases[] = {{"vertical step", 40, 20, true}, {"horizontal step", 20, 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GreyImage image(c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        image.at(x, y) = (c.vertical_step ? x : y) >= 20 ? 200 : 10;
    const FloatImage thin = suppress_non_maxima(sobel_gradients(gaussian_blur(image, 2.0f)));
    const int lines = c.vertical_step ? c.height : c.width;
    // The first and last lines are skipped because suppression clears the picture's frame.
    for (int i = 1; i + 1 < lines; ++i) {
      std::vector<int> ridge;
      // Both pictures measure 40 pixels across the step, whichever way it runs.
      for (int j = 0; j < 40; ++j) {
        const float v = c.vertical_step ? thin.at(j, i) : thin.at(i, j);
        if (v > 0) ridge.push_back(j);
      }
      ASSERT_EQ(ridge.size(), 1u) << "line " << i;
      // The blurred step is symmetric about 19.5, so the gradients at 19 and 20 are equal in
      // theory. Rounding may tip the balance, so either position is accepted, but not both.
      EXPECT_TRUE(ridge[0] == 19 || ridge[0] == 20) << ridge[0];
    }
  }
}

// Rows of a thinned-magnitude picture: '.' 0, 'l' below weak, 'w' weak, 's' strong.
FloatImage ridges(const std::vector<std::string>& rows) {
  // The first row sets the width, so there must be at least one row and the others must be as
  // long. The values for 's' and 'w' equal the thresholds of 10 and 1 used with these pictures.
  FloatImage image(int(rows[0].size()), int(rows.size()));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const char c = rows[y][x];
      image.at(x, y) = c == 's' ? 10.0f : c == 'w' ? 1.0f : c == 'l' ? 0.5f : 0.0f;
    }
  }
  return image;
}

std::vector<std::string> marks(const GreyImage& edges) {
  std::vector<std::string> rows;
  for (int y = 0; y < edges.height; ++y) {
    std::string row;
    // A value other than 0 or 255 becomes '?', which no expected picture contains, so a stray grey
    // level fails the comparison.
    for (int x = 0; x < edges.width; ++x) row += edges.at(x, y) == 255 ? '#' : edges.at(x, y) == 0 ? '.' : '?';
    rows.push_back(row);
  }
  return rows;
}

// Joining works through all eight neighbours and over any number of steps. In the chain that bends
// back, the seed at the top right reaches the top left only by way of the bottom row, so a single
// pass from top to bottom would miss the pixels on the way up again.
TEST(Hysteresis, StrongSeedsGrowThroughWeakNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  } cases[] = {
      {"a chain of weak pixels joins its seed", {"wwswww.w"}, {"######.."}},
      {"weak pixels alone are no edge", {"www.www"}, {"......."}},
      {"below weak breaks the chain", {"swwlww"}, {"###..."}},
      {"diagonal neighbours join", {"s...", ".w..", "..w.", "...w"}, {"#...", ".#..", "..#.", "...#"}},
      {"a chain bends back", {"w.ws", "w.w.", "www."}, {"#.##", "#.#.", "###."}},
      {"strong pixels stand alone", {"s.s", "...", "s.l"}, {"#.#", "...", "#.."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marks(hysteresis(ridges(c.in), 10.0f, 1.0f)), c.out);
  }
}

// A value equal to a threshold passes it. The last case sets both thresholds to 0, where a plain
// comparison would accept a zero pixel; it must stay unmarked even beside a seed.
TEST(Hysteresis, ThresholdsAreInclusiveAndZeroIsNeverAnEdge) {
  struct Case {
    float value, strong, weak;
    bool seed_edge;   // the pixel alone
    bool joined_edge; // the pixel next to a seed of 100
  } cases[] = {
      {10, 10, 1, true, true}, {9.99f, 10, 1, false, true}, {1, 10, 1, false, true},
      {0.99f, 10, 1, false, false}, {0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " strong " << c.strong << " weak " << c.weak);
    FloatImage alone(3, 1);
    alone.at(1, 0) = c.value;
    EXPECT_EQ(hysteresis(alone, c.strong, c.weak).at(1, 0) == 255, c.seed_edge);
    FloatImage joined(3, 1);
    // 100 exceeds each strong threshold in the table, so this neighbour is a seed in every case.
    joined.at(0, 0) = 100;
    joined.at(1, 0) = c.value;
    EXPECT_EQ(hysteresis(joined, c.strong, c.weak).at(1, 0) == 255, c.joined_edge);
  }
}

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

// Looks for an edge pixel in columns x_from up to but not including x_to, over the full height.
bool has_edges(const GreyImage& edges, int x_from, int x_to) {
  for (int y = 0; y < edges.height; ++y)
    for (int x = x_from; x < x_to; ++x)
      if (edges.at(x, y) == 255) return true;
  return false;
}

// 18% of the bright contrast of 200 is 36, so a contrast of 32 fails and 40 passes. The flat gap
// between the squares stops weak pixels of the faint one from joining the bright one's seeds.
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
    // Column 55 is the middle of the gap, which spans columns 40 to 69, so each half holds one
    // square's edges.
    EXPECT_TRUE(has_edges(edges, 0, 55));
    EXPECT_EQ(has_edges(edges, 55, 120), c.faint_found);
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

}  // namespace
}  // namespace bk::image
