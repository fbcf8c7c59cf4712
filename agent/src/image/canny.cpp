#include "image/canny.h"

#include <algorithm>

#include "image/gaussian_blur.h"
#include "image/gradients.h"
#include "image/hysteresis.h"
#include "image/non_max_suppression.h"

namespace bk::image {

GreyImage canny(const GreyImage& image, const CannySettings& settings) {
  if (image.values.empty()) return image;
  // Each step's input is released as soon as the next one has it, to bound the memory
  // a large picture takes.
  FloatImage thin;
  float largest = 0.0f;
  {
    const Gradients gradients = sobel_gradients(gaussian_blur(image, settings.sigma));
    largest = *std::max_element(gradients.magnitude.values.begin(), gradients.magnitude.values.end());
    thin = suppress_non_maxima(gradients);
  }
  if (largest <= 0.0f) return GreyImage(image.width, image.height);
  return hysteresis(thin, settings.strong * largest, settings.weak * largest);
}

}  // namespace bk::image
