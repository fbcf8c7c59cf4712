/*
 * Marks the strong pixels first, then floods outward from them through the weak ones, using a list
 * of pending indices instead of recursion so a long edge cannot exhaust the call stack.
 */
#include "image/hysteresis.h"

#include <vector>

namespace bk::image {

GreyImage hysteresis(const FloatImage& thin, float strong, float weak) {
  GreyImage edges(thin.width, thin.height);
  auto candidate = [&](std::size_t i, float threshold) {
    return thin.values[i] > 0.0f && thin.values[i] >= threshold;
  };
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < thin.values.size(); ++i) {
    if (candidate(i, strong)) {
      edges.values[i] = 255;
      pending.push_back(i);
    }
  }
  // Grow from the seeds; every pixel enters the list at most once, so this is linear.
  while (!pending.empty()) {
    const std::size_t i = pending.back();
    pending.pop_back();
    const int x = static_cast<int>(i % static_cast<std::size_t>(thin.width));
    const int y = static_cast<int>(i / static_cast<std::size_t>(thin.width));
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        // Checked on coordinates because x - 1 at the left border would otherwise become the index
        // of a pixel in the row above.
        if (!thin.contains(x + dx, y + dy)) continue;
        const std::size_t j = thin.index(x + dx, y + dy);
        if (edges.values[j] == 0 && candidate(j, weak)) {
          // Marked before it is pushed, so another neighbour cannot queue it again.
          edges.values[j] = 255;
          pending.push_back(j);
        }
      }
    }
  }
  return edges;
}

}  // namespace bk::image
