/*
 * Counts accumulator values and derives a threshold from the brightest ones.
 */
#include "image/hough_histogram.h"

namespace bk::image {

ValueHistogram value_histogram(const GreyImage& accumulator) {
  ValueHistogram histogram{};
  for (const std::uint8_t value : accumulator.values) ++histogram[value];
  return histogram;
}

int suggested_threshold(const ValueHistogram& histogram) {
  std::uint64_t sum = 0;
  for (int value = 254; value >= 0; --value) {
    sum += histogram[static_cast<std::size_t>(value)];
    // With 4 cells at 254 and 6 at 253, the sum reaches 10 at 253 and the result is 252.
    if (sum > 9) return value - 1;
  }
  return -1;
}

}  // namespace bk::image
