/*
 * Turns an angle and distance into two axis crossings, then into a clipped segment whose angle and
 * ends can be tested. For 45 degrees and distance 10 in a 200 x 100 picture the crossings are X =
 * 114.14 and Y = 64.14, and the segment runs from (164.14, 0) to (65.14, 99), 45 degrees from
 * vertical.
 */
#include "image/line_geometry.h"

#include <cmath>

namespace bk::image {

Intercepts centre_intercepts(float theta_degrees, float rho, float cx, float cy) {
  const float t = theta_degrees * 0.017453292f;
  return {rho / std::cos(t) + cx, rho / std::sin(t) + cy};
}

std::optional<Segment> segment_in_picture(Intercepts line, int width, int height) {
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  const float right = static_cast<float>(width - 1);
  const float bottom = static_cast<float>(height - 1);
  // These two exact comparisons also keep dy and dx from being 0 in the divisions below.
  if (line.y == cy) return Segment{0.0f, cy, right, cy};
  if (line.x == cx) return Segment{line.x, 0.0f, line.x, bottom};

  const float dx = cx - line.x;
  const float dy = line.y - cy;
  struct Point {
    float x, y;
  };
  const Point candidates[] = {
      {0.0f, cy + (0.0f - line.x) * dy / dx},
      {right, cy + (right - line.x) * dy / dx},
      {line.x + (0.0f - cy) * dx / dy, 0.0f},
      {line.x + (bottom - cy) * dx / dy, bottom},
  };
  // Room for all four candidates, as a diagonal through two corners meets every side inside the
  // picture.
  Point inside[4];
  int count = 0;
  for (const Point& p : candidates) {
    // Written so that a not-a-number coordinate is never inside.
    if (p.x >= 0.0f && p.x <= right && p.y >= 0.0f && p.y <= bottom) inside[count++] = p;
  }
  if (count != 2) return std::nullopt;
  return Segment{inside[0].x, inside[0].y, inside[1].x, inside[1].y};
}

float angle_from_vertical(const Segment& segment) {
  return std::fabs(std::atan2(segment.x2 - segment.x1, segment.y2 - segment.y1)) * 57.29578f;
}

bool is_wanted_angle(float degrees) {
  return (degrees > 25.0f && degrees < 65.0f) || (degrees > 115.0f && degrees < 155.0f);
}

bool is_near_duplicate(const Segment& a, const Segment& b) {
  return std::fabs(a.x1 - b.x1) < 30.0f && std::fabs(a.y1 - b.y1) < 30.0f &&
         std::fabs(a.x2 - b.x2) < 30.0f && std::fabs(a.y2 - b.y2) < 30.0f;
}

}  // namespace bk::image
