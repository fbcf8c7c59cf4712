/*
 * Compares each inner pixel with its two neighbours along the gradient and copies only the winners
 * into a new image, so earlier results never affect later comparisons.
 */
#include "image/non_max_suppression.h"

namespace bk::image {
namespace {

struct Step {
  int dx;
  int dy;
};

// The neighbour ahead along each sector; the one behind is its mirror.
constexpr Step kAhead[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

}  // namespace

FloatImage suppress_non_maxima(const Gradients& gradients) {
  const FloatImage& magnitude = gradients.magnitude;
  FloatImage thin(magnitude.width, magnitude.height);
  for (int y = 1; y + 1 < magnitude.height; ++y) {
    for (int x = 1; x + 1 < magnitude.width; ++x) {
      const float here = magnitude.at(x, y);
      if (here <= 0.0f) continue;
      // The sector's numeric value is the index, so kAhead must stay in the order Across, Falling,
      // Down, Rising.
      const Step ahead = kAhead[static_cast<int>(gradients.sector.at(x, y))];
      const float behind_value = magnitude.at(x - ahead.dx, y - ahead.dy);
      const float ahead_value = magnitude.at(x + ahead.dx, y + ahead.dy);
      if (here > behind_value && here >= ahead_value) thin.at(x, y) = here;
    }
  }
  return thin;
}

}  // namespace bk::image
