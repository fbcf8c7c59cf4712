// The line accumulator: every edge pixel votes for the lines through it.
#pragma once

#include "image/grey_image.h"

namespace bk::image {

// Accumulator columns: angle index a = -180..179 in column a + 180.
inline constexpr int kHoughColumns = 360;

// θ of an accumulator column: (column - 180) × 3.1415927 × 0.005555 radians, a little
// under a degree per column, as the camera analysis always had it.
[[nodiscard]] float hough_angle(int column);

// Rows of the accumulator of a picture: the integer part of its diagonal.
[[nodiscard]] int hough_rows(int width, int height);

// The accumulator of an edge map as a 360-wide grey image, one row per distance ρ.
// Only pixels with y in 50..h-101 and x in 0..w-101 and a value above 0 vote (none when
// h ≤ 150). Each votes once per column: θ = hough_angle(column) and
// ρ = round(sin θ × (y - h/2) + cos θ × (x - w/2)), a negative ρ counting as 0;
// cells stop at 255.
[[nodiscard]] GreyImage vote_lines(const GreyImage& edges);

}  // namespace bk::image
