// The pixels that differ between two pictures of one size.
#pragma once

#include <vector>

#include "image/analysis_types.h"
#include "image/grey_image.h"

namespace bk::image {

// Grey levels a pixel must change by (strictly more) to count as changed.
inline constexpr int kDifferenceThreshold = 40;

// [x, y, d, 0] with d = newer(x, y) - older(x, y) for every pixel where |d| exceeds the
// threshold, row by row from the top, left to right. The pictures must be one size.
[[nodiscard]] std::vector<Record> changed_pixels(const GreyImage& newer, const GreyImage& older);

}  // namespace bk::image
