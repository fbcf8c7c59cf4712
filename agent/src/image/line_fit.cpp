#include "image/line_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

namespace bk::image {
namespace {

// Walks the line across the picture one step along its longer axis; at each step calls
// visit(major, minor, centre, x, y) for the edge pixels up to `reach` steps either side
// along the shorter axis, where centre is the line's exact position on that axis and
// (x, y) = (major, minor) for lines closer to horizontal, (minor, major) otherwise.
template <class Visit>
void walk(const GreyImage& edges, NormalLine line, int reach, Visit visit) {
  const double c = std::cos(line.theta), s = std::sin(line.theta);
  const double cx = edges.width / 2.0, cy = edges.height / 2.0;
  const bool across = std::fabs(s) >= std::fabs(c);  // closer to horizontal: step along x
  const int majors = across ? edges.width : edges.height;
  const int minors = across ? edges.height : edges.width;
  for (int major = 0; major < majors; ++major) {
    const double centre = across ? cy + (line.rho - (major - cx) * c) / s : cx + (line.rho - (major - cy) * s) / c;
    const int nearest = static_cast<int>(std::lround(centre));
    if (nearest < -reach || nearest >= minors + reach) continue;
    for (int minor = nearest - reach; minor <= nearest + reach; ++minor) {
      if (minor < 0 || minor >= minors) continue;
      const int x = across ? major : minor, y = across ? minor : major;
      if (edges.at(x, y) != 0) visit(major, minor, centre, x, y);
    }
  }
}

struct Moments {
  double n = 0, x = 0, y = 0, xx = 0, xy = 0, yy = 0;
  void add(double px, double py) {
    n += 1, x += px, y += py, xx += px * px, xy += px * py, yy += py * py;
  }
};

}  // namespace

std::optional<NormalLine> fit_to_edges(const GreyImage& edges, NormalLine guess) {
  const double cx = edges.width / 2.0, cy = edges.height / 2.0;
  for (const double band : {4.0, 2.5, 1.5}) {
    const double c = std::cos(guess.theta), s = std::sin(guess.theta);
    Moments m;
    walk(edges, guess, static_cast<int>(std::ceil(band / std::max(std::fabs(c), std::fabs(s)))) + 1,
         [&](int, int, double, int x, int y) {
           if (std::fabs(c * (x - cx) + s * (y - cy) - guess.rho) <= band) m.add(x - cx, y - cy);
         });
    if (m.n < 2) return std::nullopt;
    const double mx = m.x / m.n, my = m.y / m.n;
    const double sxx = m.xx / m.n - mx * mx, sxy = m.xy / m.n - mx * my, syy = m.yy / m.n - my * my;
    // The normal is the direction of least spread: half the angle of the covariance's
    // principal axis, turned a quarter.
    double theta = 0.5 * std::atan2(2 * sxy, sxx - syy) + std::numbers::pi / 2;
    // Keep the normal on the guess's side, so θ stays near the guess.
    if (std::cos(theta - guess.theta) < 0) theta -= std::numbers::pi;
    if (theta < -std::numbers::pi) theta += 2 * std::numbers::pi;
    if (theta >= std::numbers::pi) theta -= 2 * std::numbers::pi;
    guess = {theta, std::cos(theta) * mx + std::sin(theta) * my};
  }
  return guess;
}

LineSupport line_support(const GreyImage& edges, NormalLine line) {
  const double c = std::cos(line.theta), s = std::sin(line.theta);
  const double step = std::max(std::fabs(c), std::fabs(s));  // perpendicular pixels per minor step
  const int majors = std::fabs(s) >= std::fabs(c) ? edges.width : edges.height;
  enum Band : std::uint8_t { kOn = 1, kLeft = 2, kRight = 4 };
  std::vector<std::uint8_t> bands(static_cast<std::size_t>(majors), 0);
  walk(edges, line, static_cast<int>(std::ceil(5.0 / step)) + 1, [&](int major, int minor, double centre, int, int) {
    const double offset = (minor - centre) * step;
    std::uint8_t& band = bands[static_cast<std::size_t>(major)];
    if (std::fabs(offset) <= 1.0) band |= kOn;
    else if (offset >= 3.0 && offset <= 5.0) band |= kRight;
    else if (offset <= -3.0 && offset >= -5.0) band |= kLeft;
  });
  // The stretch where the line stands out most: each step adds one when it is on the
  // line and takes one when either side is busy (Kadane's largest sum).
  const LineSupport none{.length_per_step = 1 / step};
  LineSupport best = none, running = none;
  for (const std::uint8_t band : bands) {
    running.on += (band & kOn) ? 1 : 0;
    running.beside += (band & (kLeft | kRight)) ? 1 : 0;
    if (running.clear() <= 0) running = none;
    else if (running.clear() > best.clear()) best = running;
  }
  return best;
}

void erase_line(GreyImage& edges, NormalLine line, double band) {
  const double c = std::cos(line.theta), s = std::sin(line.theta);
  const double step = std::max(std::fabs(c), std::fabs(s));
  std::vector<std::pair<int, int>> cleared;
  walk(edges, line, static_cast<int>(std::ceil(band / step)) + 1, [&](int, int minor, double centre, int x, int y) {
    if (std::fabs((minor - centre) * step) <= band) cleared.emplace_back(x, y);
  });
  for (const auto& [x, y] : cleared) edges.at(x, y) = 0;
}

}  // namespace bk::image
