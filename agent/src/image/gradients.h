// Intensity gradients of a smoothed picture: how steep, and which of four directions
// the steepest ascent is closest to (what non-maximum suppression compares along).
#pragma once

#include <cstdint>

#include "image/grey_image.h"

namespace bk::image {

// Gradient direction rounded to the nearest 45 degrees, folded to half a turn. In picture
// coordinates (y grows downwards): Across = along x, Falling = along (+1,+1),
// Down = along y, Rising = along (+1,-1).
enum class GradientSector : std::uint8_t { Across = 0, Falling = 1, Down = 2, Rising = 3 };

struct Gradients {
  FloatImage magnitude;       // sqrt(gx² + gy²)
  Plane<GradientSector> sector;
};

// The 3×3 Sobel derivatives gx = [-1 0 1; -2 0 2; -1 0 1] and gy its transpose, with the
// border pixels repeated. The sector boundaries lie at 22.5° and 67.5° (mod 90°).
[[nodiscard]] Gradients sobel_gradients(const FloatImage& smoothed);

// The sector of one gradient vector (gx, gy); (0, 0) is Across.
[[nodiscard]] GradientSector gradient_sector(float gx, float gy);

}  // namespace bk::image
