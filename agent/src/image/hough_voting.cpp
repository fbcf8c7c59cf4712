/*
 * Lets each edge pixel vote for the lines that could pass through it, one per angle column, with
 * the distance from the picture's centre as the row. Sines and cosines come from a table built on
 * first use and shared by later calls.
 */
#include "image/hough_voting.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bk::image {
namespace {

// Edge pixels in these margins cast no votes; the left side has no margin.
constexpr int kTopBand = 50;
constexpr int kBottomBand = 100;
constexpr int kRightBand = 100;

struct AngleTable {
  std::array<float, kHoughColumns> sin{};
  std::array<float, kHoughColumns> cos{};
};

const AngleTable& angle_table() {
  static const AngleTable table = [] {
    AngleTable t;
    for (int column = 0; column < kHoughColumns; ++column) {
      const float theta = hough_angle(column);
      t.sin[static_cast<std::size_t>(column)] = std::sin(theta);
      t.cos[static_cast<std::size_t>(column)] = std::cos(theta);
    }
    return t;
  }();
  return table;
}

}  // namespace

// One column is about one degree, with angle 0 at column 180.
float hough_angle(int column) { return static_cast<float>(column - 180) * 3.1415927f * 0.005555f; }

// The diagonal, truncated: 640 by 480 gives 800 rows.
int hough_rows(int width, int height) {
  return static_cast<int>(std::sqrt(static_cast<double>(width) * width +
                                    static_cast<double>(height) * height));
}

GreyImage vote_lines(const GreyImage& edges) {
  const int width = edges.width;
  const int height = edges.height;
  GreyImage accumulator(kHoughColumns, hough_rows(width, height));
  // A picture up to 150 rows high has nothing between the bands and returns an accumulator of
  // zeros.
  if (height - kBottomBand <= kTopBand) return accumulator;

  const AngleTable& table = angle_table();
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  const int last_row = accumulator.height - 1;
  for (int y = kTopBand; y <= height - kBottomBand - 1; ++y) {
    const std::uint8_t* row = edges.row(y);
    const float dy = static_cast<float>(y) - cy;
    for (int x = 0; x <= width - kRightBand - 1; ++x) {
      if (row[x] == 0) continue;
      const float dx = static_cast<float>(x) - cx;
      for (int column = 0; column < kHoughColumns; ++column) {
        const auto c = static_cast<std::size_t>(column);
        // Negative distances all land in row 0, which therefore mixes votes from many different
        // lines.
        const float rho = std::round(table.sin[c] * dy + table.cos[c] * dx);
        // ρ never exceeds half the diagonal; the bound only guards the arithmetic.
        const int r = rho < 0.0f ? 0 : std::min(static_cast<int>(rho), last_row);
        std::uint8_t& cell = accumulator.at(column, r);
        // Stops at 255, because one more vote would wrap the 8-bit cell to 0 and erase a strong
        // line.
        if (cell < 255) ++cell;
      }
    }
  }
  return accumulator;
}

}  // namespace bk::image
