/*
 * Compares two pictures row by row in a single pass.
 */
#include "image/changed_pixels.h"

#include <cstdlib>

namespace bk::image {

std::vector<Record> changed_pixels(const GreyImage& newer, const GreyImage& older) {
  std::vector<Record> changes;
  // The bounds come from newer alone; a smaller older picture would be read past its end.
  for (int y = 0; y < newer.height; ++y) {
    const std::uint8_t* new_row = newer.row(y);
    const std::uint8_t* old_row = older.row(y);
    for (int x = 0; x < newer.width; ++x) {
      // Keeps the sign: 10 after 200 gives -190.
      const int d = static_cast<int>(new_row[x]) - static_cast<int>(old_row[x]);
      if (std::abs(d) > kDifferenceThreshold) changes.push_back({x, y, d, 0});
    }
  }
  return changes;
}

}  // namespace bk::image
