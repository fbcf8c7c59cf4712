// What the camera analyses return, and where they leave their inspection copies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace bk::image {

// Four integers per result: a line's end points [x1, y1, x2, y2], or a changed pixel
// [x, y, difference, 0].
using Record = std::array<std::int32_t, 4>;

// `working` is the agent's data folder; `vorndata` its sibling "../vorndata" (with
// "images/" under it). Copies into a missing folder are skipped (logged once); an empty
// path skips every copy meant for it.
struct InspectionFolders {
  std::filesystem::path working;
  std::filesystem::path vorndata;
};

}  // namespace bk::image
