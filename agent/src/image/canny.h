// The Canny edge detector used on camera pictures (OpenCV's smoothing and Canny).
#pragma once

#include "image/grey_image.h"

namespace bk::image {

struct CannySettings {
  float sigma = 2.0f;    // Gaussian smoothing
  float strong = 0.18f;  // fraction of the largest gradient magnitude that seeds an edge
  float weak = 0.01f;    // fraction of the largest gradient magnitude that extends one
};

// Edge map (255 on edges, 0 elsewhere) of the picture: Gaussian smoothing with sigma
// (2 × ceil(3σ) + 1 taps), 3×3 Sobel gradients, then Canny's thinning and hysteresis on
// the L2 magnitude with the thresholds strong × G and weak × G, where G is the largest
// gradient magnitude anywhere in the smoothed picture. Pixels beyond the border repeat
// the border, so the frame itself is no edge. A flat picture (G = 0) has no edges.
[[nodiscard]] GreyImage canny(const GreyImage& image, const CannySettings& settings = {});

}  // namespace bk::image
