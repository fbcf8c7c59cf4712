// From a line (normal angle in degrees, distance from the picture centre) to its segment
// inside the picture, and the tests a found line must pass.
#pragma once

#include <optional>

namespace bk::image {

struct Segment {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Where the line crosses the centre row (X, cy) and the centre column (cx, Y):
// t = θ° × 0.017453292, X = ρ / cos t + cx, Y = ρ / sin t + cy. Either may be infinite
// or not a number for lines parallel to that axis.
struct Intercepts {
  float x = 0;  // X
  float y = 0;  // Y
};
[[nodiscard]] Intercepts centre_intercepts(float theta_degrees, float rho, float cx, float cy);

// The segment between the two points where the line of normal angle θ° and distance ρ
// from the picture centre (cx = width / 2, cy = height / 2) leaves a width × height
// picture: with t = θ° × 0.017453292 the line is cos t × (x - cx) + sin t × (y - cy) = ρ.
// The candidates are its crossings with x = 0, x = w-1, y = 0 and y = h-1, in that order,
// kept when inside the picture; a corner met twice counts once. None unless exactly two
// remain (a line that misses the picture, or only touches a corner).
[[nodiscard]] std::optional<Segment> segment_in_picture(float theta_degrees, float rho, int width, int height);

// The segment's angle from vertical: |atan2(x2 - x1, y2 - y1)| × 57.29578, 0..180.
[[nodiscard]] float angle_from_vertical(const Segment& segment);

// Diagonal enough to be kept: strictly between 25° and 65°, or 115° and 155°.
[[nodiscard]] bool is_wanted_angle(float degrees);

// Closer than 30 pixels in each of x1, y1, x2 and y2.
[[nodiscard]] bool is_near_duplicate(const Segment& a, const Segment& b);

}  // namespace bk::image
