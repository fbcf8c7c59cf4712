// The pixels that changed between two camera pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/analysis_types.h"

namespace bk::image {

// One [x, y, new - old, 0] record per pixel whose grey level changed by more than 40,
// row by row; none when either picture is no decodable JPEG, announces more than
// kMaxAnalysedPixels, or their sizes differ.
// Leaves vorndata/base.jpg (old) and vorndata/top.jpg (new).
[[nodiscard]] std::optional<std::vector<Record>> diff(std::span<const std::uint8_t> new_jpeg,
                                                      std::span<const std::uint8_t> old_jpeg,
                                                      const InspectionFolders& folders);

}  // namespace bk::image
