#include "image/line_geometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bk::image {

Intercepts centre_intercepts(float theta_degrees, float rho, float cx, float cy) {
  const float t = theta_degrees * 0.017453292f;
  return {rho / std::cos(t) + cx, rho / std::sin(t) + cy};
}

std::optional<Segment> segment_in_picture(float theta_degrees, float rho, int width, int height) {
  const double t = static_cast<double>(theta_degrees) * 0.017453292;
  const double c = std::cos(t), s = std::sin(t);
  const double cx = width / 2.0, cy = height / 2.0;
  const double right = width - 1, bottom = height - 1;
  struct Point {
    double x, y;
  };
  std::vector<Point> candidates;
  if (s != 0) {
    for (const double x : {0.0, right}) candidates.push_back({x, cy + (rho - (x - cx) * c) / s});
  }
  if (c != 0) {
    for (const double y : {0.0, bottom}) candidates.push_back({cx + (rho - (y - cy) * s) / c, y});
  }
  // Crossings computed a rounding error beyond the border still count as on it.
  constexpr double kSlack = 1e-3;
  std::vector<Point> inside;
  for (Point p : candidates) {
    // Written so that a not-a-number coordinate is never inside.
    if (!(p.x >= -kSlack && p.x <= right + kSlack && p.y >= -kSlack && p.y <= bottom + kSlack)) continue;
    p = {std::clamp(p.x, 0.0, right), std::clamp(p.y, 0.0, bottom)};
    const bool seen = std::any_of(inside.begin(), inside.end(), [&](const Point& q) {
      return std::fabs(p.x - q.x) < 1e-2 && std::fabs(p.y - q.y) < 1e-2;
    });
    if (!seen) inside.push_back(p);
  }
  if (inside.size() != 2) return std::nullopt;
  return Segment{static_cast<float>(inside[0].x), static_cast<float>(inside[0].y), static_cast<float>(inside[1].x),
                 static_cast<float>(inside[1].y)};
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
