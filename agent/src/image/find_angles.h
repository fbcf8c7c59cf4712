// The straight diagonal edges in a picture of the camera's set-up (for example the
// edges of the target screen): Canny edges, Hough voting, peak search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/analysis_types.h"

namespace bk::image {

// One [x1, y1, x2, y2] record per line found (end points on the picture's border,
// truncated toward zero), or none when the bytes are no decodable JPEG or announce more
// than kMaxAnalysedPixels (the log names the reason). Leaves
// vorndata/setup.jpg (the input), working/edge1_0.png (the edge map),
// vorndata/images/hough1_0.png (the accumulator) and working/lines1_0.png (the picture
// with the lines drawn in white), and prints each peak's extrapolation and each line.
[[nodiscard]] std::optional<std::vector<Record>> find_angles(std::span<const std::uint8_t> jpeg,
                                                             const InspectionFolders& folders);

}  // namespace bk::image
