/*
 * Builds the wall picture in three steps, each calling the one before: wall_corners derives the
 * outline, wall_pixels fills it by testing pixel centres against its edges, and wall_image_jpeg
 * compresses the buffer in memory. No state is kept between calls, so each call computes the
 * picture afresh. The fill relies on the outline being convex.
 */
#include "wall_image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace bk::vornsim {

namespace {

// With y pointing down, 0 degrees is straight down and 90 is to the right; 35 gives about (0.57,
// 0.82).
ImagePoint direction(double degrees_from_vertical) {
  const double radians = degrees_from_vertical * std::numbers::pi / 180.0;
  return {std::sin(radians), std::cos(radians)};
}

// Positive when c lies to one side of the line a-b, negative on the other.
double side(ImagePoint a, ImagePoint b, ImagePoint c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

}  // namespace

std::array<ImagePoint, 4> wall_corners() {
  // Walking the edges turns by 90, 110, 90 and 70 degrees; the first two lengths are
  // chosen, the last two close the outline.
  const ImagePoint d1 = direction(35), d2 = direction(125), d3 = direction(235), d4 = direction(325);
  const double first = 180, second = 150;
  // The last two edges must add up to the way back to the start, here about (-226.1, -61.4).
  // Cramer's rule gives a third length of about 220.4; the fourth edge is implied by joining
  // corner 3 to corner 0.
  const double rest_x = -(first * d1.x + second * d2.x), rest_y = -(first * d1.y + second * d2.y);
  const double determinant = d3.x * d4.y - d4.x * d3.y;
  const double third = (rest_x * d4.y - d4.x * rest_y) / determinant;

  std::array<ImagePoint, 4> corners{};
  corners[1] = {first * d1.x, first * d1.y};
  corners[2] = {corners[1].x + second * d2.x, corners[1].y + second * d2.y};
  corners[3] = {corners[2].x + third * d3.x, corners[2].y + third * d3.y};
  // Centre the outline's bounding box in the picture.
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  // Corner 0 is still at the origin, so starting the bounds at 0 is exact.
  for (const auto& c : corners) {
    min_x = std::min(min_x, c.x), max_x = std::max(max_x, c.x);
    min_y = std::min(min_y, c.y), max_y = std::max(max_y, c.y);
  }
  const double shift_x = kWallImageWidth / 2.0 - (min_x + max_x) / 2;
  const double shift_y = kWallImageHeight / 2.0 - (min_y + max_y) / 2;
  for (auto& c : corners) c = {c.x + shift_x, c.y + shift_y};
  return corners;
}

std::vector<std::uint8_t> wall_pixels() {
  const auto corners = wall_corners();
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWallImageWidth) * kWallImageHeight, kWallBackground);
  for (int y = 0; y < kWallImageHeight; ++y) {
    for (int x = 0; x < kWallImageWidth; ++x) {
      const ImagePoint at{x + 0.5, y + 0.5};
      bool positive = true, negative = true;
      for (std::size_t i = 0; i < corners.size(); ++i) {
        const double s = side(corners[i], corners[(i + 1) % corners.size()], at);
        // A point in a convex outline has the same sign for all four edges. Accepting either sign
        // makes the fill independent of drawing direction, and zero counts as inside.
        positive = positive && s >= 0;
        negative = negative && s <= 0;
      }
      if (positive || negative) pixels[static_cast<std::size_t>(y) * kWallImageWidth + x] = kWallForeground;
    }
  }
  return pixels;
}

std::expected<std::string, std::string> wall_image_jpeg() {
  struct HandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
  };
  std::unique_ptr<void, HandleFree> compressor(tjInitCompress());
  if (!compressor) return std::unexpected(std::string("tjInitCompress: ") + tjGetErrorStr2(nullptr));
  auto pixels = wall_pixels();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A null jpeg with size 0 lets TurboJPEG allocate the output, which tjFree must release on both
  // paths. Pitch 0 means rows without padding.
  if (tjCompress2(compressor.get(), pixels.data(), kWallImageWidth, 0, kWallImageHeight, TJPF_GRAY, &jpeg, &size,
                  TJSAMP_GRAY, 90, 0) != 0) {
    const std::string error = tjGetErrorStr2(compressor.get());
    tjFree(jpeg);
    return std::unexpected("tjCompress2: " + error);
  }
  std::string file(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return file;
}

}  // namespace bk::vornsim
