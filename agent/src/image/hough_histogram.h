// How the accumulator's cell values spread: logged to judge the peak threshold.
#pragma once

#include <array>
#include <cstdint>

#include "image/grey_image.h"

namespace bk::image {

using ValueHistogram = std::array<std::uint32_t, 256>;

// The number of cells holding each value 0..255.
[[nodiscard]] ValueHistogram value_histogram(const GreyImage& accumulator);

// Walking down from value 254 and summing the bins, the first value at which the sum
// exceeds 9, less one; -1 when the sum never gets there (bin 255 is not counted).
[[nodiscard]] int suggested_threshold(const ValueHistogram& histogram);

}  // namespace bk::image
