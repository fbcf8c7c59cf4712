// Gaussian smoothing, the first step of the edge detector.
#pragma once

#include <vector>

#include "image/grey_image.h"

namespace bk::image {

// The sampled kernel: 2 × ceil(3σ) + 1 taps of exp(-k² / 2σ²), k = -ceil(3σ)..ceil(3σ),
// divided by their sum so that a flat picture stays flat. σ must be positive.
[[nodiscard]] std::vector<float> gaussian_kernel(float sigma);

// The picture convolved with the kernel along rows, then along columns. Pixels beyond the
// border repeat the nearest border pixel, so the frame itself is no edge.
[[nodiscard]] FloatImage gaussian_blur(const GreyImage& image, float sigma);

}  // namespace bk::image
