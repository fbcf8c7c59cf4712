// What the camera analyses return, and where they leave their inspection copies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace bk::image {

// The largest picture the analyses take. The Vorn's camera sends at most 1600×1200
// (2 megapixels); 8 megapixels leaves room for a larger sensor while bounding one
// analysis on the Vorn's event thread to about a fifth of a second and 70 MB. A larger
// picture is refused from its header, with the sizes in the reason.
inline constexpr std::uint64_t kMaxAnalysedPixels = 8ull * 1024 * 1024;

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
