// The still image a device serves when it is given none: a 640x480 grey picture of the
// target wall, dark, with a bright convex quadrilateral whose four edges all run
// diagonally (35, 55, 125 and 145 degrees from vertical), as the edge finder expects
// of a wall seen at an angle.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace bk::vornsim {

inline constexpr int kWallImageWidth = 640;
inline constexpr int kWallImageHeight = 480;
inline constexpr std::uint8_t kWallBackground = 30;
inline constexpr std::uint8_t kWallForeground = 220;

struct ImagePoint {
  double x = 0;
  double y = 0;  // downwards
};

// The corners in drawing order.
std::array<ImagePoint, 4> wall_corners();

// One byte per pixel, row by row.
std::vector<std::uint8_t> wall_pixels();

// wall_pixels as a JPEG file; an error text when the encoder fails.
std::expected<std::string, std::string> wall_image_jpeg();

}  // namespace bk::vornsim
