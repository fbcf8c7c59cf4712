/*
 * Steps from one end to the other in integer arithmetic, testing each pixel against the picture,
 * so a line may leave it and come back.
 */
#include "image/bresenham.h"

#include <cstdlib>

namespace bk::image {

void draw_line(GreyImage& image, int x0, int y0, int x1, int y1, std::uint8_t value) {
  const int dx = std::abs(x1 - x0);
  const int dy = -std::abs(y1 - y0);
  const int step_x = x0 < x1 ? 1 : -1;
  const int step_y = y0 < y1 ? 1 : -1;
  int error = dx + dy;
  for (;;) {
    if (image.contains(x0, y0)) image.at(x0, y0) = value;
    if (x0 == x1 && y0 == y1) return;
    // Both tests use this one value, so a pass can step diagonally: (0,0) to (2,1) goes to (1,1)
    // first.
    const int doubled = 2 * error;
    if (doubled >= dy) {
      error += dy;
      x0 += step_x;
    }
    if (doubled <= dx) {
      error += dx;
      y0 += step_y;
    }
  }
}

}  // namespace bk::image
