// The line accumulator: every edge pixel votes for the lines through it.
#pragma once

#include <cstdint>
#include <vector>

#include "image/grey_image.h"

namespace bk::image {

// Accumulator columns: angle index a = -180..179 in column a + 180.
inline constexpr int kHoughColumns = 360;

// θ of an angle index: a × 3.1415927 × 0.005555 radians, a little under a degree per
// index, as the camera analysis always had it.
[[nodiscard]] float hough_angle_of_index(int a);

// θ of an accumulator column: hough_angle_of_index(column - 180).
[[nodiscard]] float hough_angle(int column);

// Rows of the accumulator of a picture: the integer part of its diagonal.
[[nodiscard]] int hough_rows(int width, int height);

// The votes over half a turn, as the line search reads them: angle indexes -90..89 and
// signed distances, so that a line through the centre has a cell of its own and no two
// cells describe one line. Counters do not saturate.
struct LineVotes {
  static constexpr int kFirstIndex = -90;
  static constexpr int kAngles = 180;
  int half = 0;                       // distances run from -half to +half
  std::vector<std::int32_t> counts;   // kAngles rows of 2 × half + 1, by angle then distance

  [[nodiscard]] int distances() const { return 2 * half + 1; }
  [[nodiscard]] std::int32_t at(int angle_row, int rho) const {
    return counts[static_cast<std::size_t>(angle_row * distances() + rho + half)];
  }
};

// The votes of an edge map. Only pixels with y in 50..h-101 and x in 0..w-101 and a value
// above 0 vote (none when h ≤ 150). Each votes once per angle index a = -90..89:
// θ = hough_angle_of_index(a), ρ = round(sin θ × (y - h/2) + cos θ × (x - w/2)).
[[nodiscard]] LineVotes count_votes(const GreyImage& edges);

// The same votes as the inspection picture of the accumulator: 360 wide, one row per
// distance 0..hough_rows - 1, cells stopping at 255. Index a ≥ 90 or a < -90 is the line
// of index a ∓ 180 with the distance negated (their angles differ by 0.02°); a negative
// distance counts as 0, so row 0 also holds every vote of the opposite half turn.
[[nodiscard]] GreyImage inspection_accumulator(const LineVotes& votes, int width, int height);

// count_votes then inspection_accumulator.
[[nodiscard]] GreyImage vote_lines(const GreyImage& edges);

}  // namespace bk::image
