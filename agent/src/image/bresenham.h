// Straight lines drawn into a grey picture.
#pragma once

#include <cstdint>

#include "image/grey_image.h"

namespace bk::image {

// Sets every pixel of Bresenham's line from (x0, y0) to (x1, y1), both ends included, to
// value; pixels outside the picture are left out.
void draw_line(GreyImage& image, int x0, int y0, int x1, int y1, std::uint8_t value);

}  // namespace bk::image
