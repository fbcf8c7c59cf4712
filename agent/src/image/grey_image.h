// A plane of pixel values in rows, top row first: the 8-bit grey images the camera
// analysis works on, and the float planes of its intermediate steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bk::image {

// The largest picture decoded at all, so that a broken or hostile file cannot take the
// agent's memory (the edge detector needs about ten bytes per pixel on top).
inline constexpr std::uint64_t kMaxDecodedPixels = 64ull * 1024 * 1024;

template <class T>
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<T> values;  // width × height, row by row

  Plane() = default;
  Plane(int w, int h, T fill = T{})
      : width(w), height(h), values(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}

  [[nodiscard]] std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
  }
  [[nodiscard]] T& at(int x, int y) { return values[index(x, y)]; }
  [[nodiscard]] const T& at(int x, int y) const { return values[index(x, y)]; }
  [[nodiscard]] bool contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height;
  }
  [[nodiscard]] T* row(int y) { return values.data() + index(0, y); }
  [[nodiscard]] const T* row(int y) const { return values.data() + index(0, y); }

  friend bool operator==(const Plane&, const Plane&) = default;
};

using GreyImage = Plane<std::uint8_t>;
using FloatImage = Plane<float>;

}  // namespace bk::image
