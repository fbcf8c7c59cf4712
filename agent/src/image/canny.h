// The Canny edge detector used on camera pictures.
#pragma once

#include "image/grey_image.h"

namespace bk::image {

struct CannySettings {
  float sigma = 2.0f;    // Gaussian smoothing
  float strong = 0.18f;  // fraction of the largest gradient magnitude that seeds an edge
  float weak = 0.01f;    // fraction of the largest gradient magnitude that extends one
};

// Edge map (255 on edges, 0 elsewhere) of the picture: gaussian_blur with sigma,
// sobel_gradients, suppress_non_maxima, then hysteresis with the absolute thresholds
// strong × G and weak × G, where G is the largest gradient magnitude anywhere in the
// picture (before thinning). A flat picture (G = 0) has no edges.
[[nodiscard]] GreyImage canny(const GreyImage& image, const CannySettings& settings = {});

}  // namespace bk::image
