/*
 * Derives steepness and direction for each pixel from its eight neighbours. sobel_gradients
 * computes both derivatives and lets gradient_sector reduce them to one of four directions, so
 * both result planes are filled in the same pass.
 */
#include "image/gradients.h"

#include <algorithm>
#include <cmath>

namespace bk::image {

GradientSector gradient_sector(float gx, float gy) {
  // Comparing against tangents avoids an arctangent per pixel. For (2, 1), 1 is above 0.83 and
  // below 4.83, and the signs agree, so the sector is Falling.
  constexpr float kTan22_5 = 0.41421356f;
  constexpr float kTan67_5 = 2.41421356f;
  const float ax = std::fabs(gx);
  const float ay = std::fabs(gy);
  if (ay <= ax * kTan22_5) return GradientSector::Across;
  if (ay > ax * kTan67_5) return GradientSector::Down;
  return (gx > 0) == (gy > 0) ? GradientSector::Falling : GradientSector::Rising;
}

Gradients sobel_gradients(const FloatImage& smoothed) {
  const int width = smoothed.width;
  const int height = smoothed.height;
  Gradients result{FloatImage(width, height), Plane<GradientSector>(width, height)};
  if (width == 0 || height == 0) return result;
  for (int y = 0; y < height; ++y) {
    // Clamping the row repeats the border; in a picture one row high all three pointers coincide
    // and gy is 0.
    const float* above = smoothed.row(std::max(y - 1, 0));
    const float* here = smoothed.row(y);
    const float* below = smoothed.row(std::min(y + 1, height - 1));
    float* magnitude = result.magnitude.row(y);
    GradientSector* sector = result.sector.row(y);
    for (int x = 0; x < width; ++x) {
      const int left = std::max(x - 1, 0);
      const int right = std::min(x + 1, width - 1);
      const float gx = (above[right] - above[left]) + 2.0f * (here[right] - here[left]) +
                       (below[right] - below[left]);
      const float gy = (below[left] - above[left]) + 2.0f * (below[x] - above[x]) +
                       (below[right] - above[right]);
      magnitude[x] = std::sqrt(gx * gx + gy * gy);
      sector[x] = gradient_sector(gx, gy);
    }
  }
  return result;
}

}  // namespace bk::image
