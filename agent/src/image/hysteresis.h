// Edge selection by two thresholds: strong ridges seed edges, weak ones extend them.
#pragma once

#include "image/grey_image.h"

namespace bk::image {

// 255 where a thinned magnitude is at least `strong`, or at least `weak` and joined to
// such a pixel through a chain of pixels at least `weak` (8-neighbourhood); 0 elsewhere.
// Pixels of magnitude 0 are never edges, whatever the thresholds.
[[nodiscard]] GreyImage hysteresis(const FloatImage& thin, float strong, float weak);

}  // namespace bk::image
