#include "image/gaussian_blur.h"

#include <algorithm>
#include <cmath>

namespace bk::image {
namespace {

// One row convolved into out. The row is first copied into a float buffer with `radius`
// repeated border pixels on each side, so every tap is a plain shifted multiply-add over
// the whole row, which the compiler vectorises.
void convolve_row(const std::uint8_t* in, int count, const std::vector<float>& kernel,
                  std::vector<float>& padded, float* out) {
  const int radius = static_cast<int>(kernel.size() / 2);
  padded.resize(static_cast<std::size_t>(count + 2 * radius));
  for (int i = 0; i < count + 2 * radius; ++i) {
    padded[static_cast<std::size_t>(i)] = static_cast<float>(in[std::clamp(i - radius, 0, count - 1)]);
  }
  std::fill(out, out + count, 0.0f);
  for (std::size_t k = 0; k < kernel.size(); ++k) {
    const float weight = kernel[k];
    const float* shifted = padded.data() + k;
    for (int x = 0; x < count; ++x) out[x] += weight * shifted[x];
  }
}

}  // namespace

std::vector<float> gaussian_kernel(float sigma) {
  const int radius = static_cast<int>(std::ceil(3.0f * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0.0;
  for (int k = -radius; k <= radius; ++k) {
    const double weight = std::exp(-(k * k) / (2.0 * sigma * sigma));
    kernel[static_cast<std::size_t>(k + radius)] = static_cast<float>(weight);
    total += weight;
  }
  for (float& weight : kernel) weight = static_cast<float>(weight / total);
  return kernel;
}

FloatImage gaussian_blur(const GreyImage& image, float sigma) {
  const std::vector<float> kernel = gaussian_kernel(sigma);
  FloatImage across(image.width, image.height);
  std::vector<float> padded;
  for (int y = 0; y < image.height; ++y) convolve_row(image.row(y), image.width, kernel, padded, across.row(y));

  // The column pass adds whole weighted rows into each output row, so the inner loop
  // runs along memory instead of striding down a column.
  FloatImage smoothed(image.width, image.height);
  const int radius = static_cast<int>(kernel.size() / 2);
  const int last = image.height - 1;
  for (int y = 0; y < image.height; ++y) {
    float* out = smoothed.row(y);
    for (int k = -radius; k <= radius; ++k) {
      const float weight = kernel[static_cast<std::size_t>(k + radius)];
      const float* in = across.row(std::clamp(y + k, 0, last));
      for (int x = 0; x < image.width; ++x) out[x] += weight * in[x];
    }
  }
  return smoothed;
}

}  // namespace bk::image
