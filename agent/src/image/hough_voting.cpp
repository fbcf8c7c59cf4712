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
  std::array<float, LineVotes::kAngles> sin{};
  std::array<float, LineVotes::kAngles> cos{};
};

const AngleTable& angle_table() {
  static const AngleTable table = [] {
    AngleTable t;
    for (int row = 0; row < LineVotes::kAngles; ++row) {
      const float theta = hough_angle_of_index(row + LineVotes::kFirstIndex);
      t.sin[static_cast<std::size_t>(row)] = std::sin(theta);
      t.cos[static_cast<std::size_t>(row)] = std::cos(theta);
    }
    return t;
  }();
  return table;
}

std::uint8_t saturated(std::int64_t count) { return static_cast<std::uint8_t>(std::min<std::int64_t>(count, 255)); }

}  // namespace

float hough_angle_of_index(int a) { return static_cast<float>(a) * 3.1415927f * 0.005555f; }

float hough_angle(int column) { return hough_angle_of_index(column - 180); }

// The diagonal, truncated: 640 by 480 gives 800 rows.
int hough_rows(int width, int height) {
  return static_cast<int>(std::sqrt(static_cast<double>(width) * width +
                                    static_cast<double>(height) * height));
}

LineVotes count_votes(const GreyImage& edges) {
  const int width = edges.width;
  const int height = edges.height;
  LineVotes votes;
  // |ρ| never exceeds half the diagonal; one more row on each side guards the rounding.
  votes.half = hough_rows(width, height) / 2 + 2;
  const int stride = votes.distances();
  votes.counts.assign(static_cast<std::size_t>(LineVotes::kAngles) * static_cast<std::size_t>(stride), 0);
  if (height - kBottomBand <= kTopBand) return votes;

  const AngleTable& table = angle_table();
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  // Offset so that every rounded distance is a non-negative index: floor(v + 0.5) of a
  // positive v is round-half-up, the same as round() but on exact halves below zero.
  const float shift = static_cast<float>(votes.half) + 0.5f;
  std::array<std::int32_t, LineVotes::kAngles> cells{};
  std::int32_t* counts = votes.counts.data();
  for (int y = kTopBand; y <= height - kBottomBand - 1; ++y) {
    const std::uint8_t* row = edges.row(y);
    const float dy = static_cast<float>(y) - cy;
    for (int x = 0; x <= width - kRightBand - 1; ++x) {
      if (row[x] == 0) continue;
      const float dx = static_cast<float>(x) - cx;
      // The distances first, in a loop the compiler vectorises; then the scattered adds.
      for (int a = 0; a < LineVotes::kAngles; ++a) {
        const auto i = static_cast<std::size_t>(a);
        cells[i] = static_cast<std::int32_t>(table.sin[i] * dy + table.cos[i] * dx + shift) + a * stride;
      }
      for (const std::int32_t cell : cells) ++counts[cell];
    }
  }
  return votes;
}

GreyImage inspection_accumulator(const LineVotes& votes, int width, int height) {
  const int rows = hough_rows(width, height);
  GreyImage accumulator(kHoughColumns, rows);
  for (int column = 0; column < kHoughColumns; ++column) {
    const int a = column - 180;
    const bool opposite = a < LineVotes::kFirstIndex || a >= LineVotes::kFirstIndex + LineVotes::kAngles;
    const int angle_row = (opposite ? (a < 0 ? a + 180 : a - 180) : a) - LineVotes::kFirstIndex;
    const int sign = opposite ? -1 : 1;
    std::int64_t at_or_below_zero = 0;
    for (int rho = -votes.half; rho <= votes.half; ++rho) {
      if (sign * rho <= 0) at_or_below_zero += votes.at(angle_row, rho);
    }
    if (rows > 0) accumulator.at(column, 0) = saturated(at_or_below_zero);
    for (int rho = 1; rho < rows && rho <= votes.half; ++rho) {
      accumulator.at(column, rho) = saturated(votes.at(angle_row, sign * rho));
    }
  }
  return accumulator;
}

GreyImage vote_lines(const GreyImage& edges) {
  return inspection_accumulator(count_votes(edges), edges.width, edges.height);
}

}  // namespace bk::image
