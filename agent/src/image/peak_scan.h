// Finding lines in the accumulator: bright cells, merged with their bright neighbours,
// turned into segments and filtered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/grey_image.h"
#include "image/line_geometry.h"

namespace bk::image {

// Cell-index offsets of the 5×5 neighbourhood (without the centre) that a peak absorbs,
// in the order they are merged.
inline constexpr std::array<int, 24> kPeakNeighbourhood = {
    -722, -721, -720, -719, -718, -362, -361, -360, -359, -358, -2,  -1,
    1,    2,    358,  359,  360,  361,  362,  718,  719,  720,  721,  722};

struct Peak {
  float theta_degrees = 0;  // (index mod 360) - 180, averaged with the merged cells
  float rho = 0;            // index div 360, averaged likewise
};

// Merges the cell at `index` with every neighbourhood cell inside the accumulator whose
// value is at least `minimum`, in kPeakNeighbourhood order: each such cell is set to 0
// and the running angle and distance become the mean of themselves and that cell's.
// The cell at `index` itself is left as it is.
[[nodiscard]] Peak merge_peak(GreyImage& accumulator, std::size_t index, int minimum);

struct FoundLine {
  Segment segment;
  std::uint8_t strength = 0;  // the peak cell's value
};

struct Scan {
  std::vector<FoundLine> lines;
  std::vector<std::string> extrapolations;  // "EXTRAPOLATE: (X,cy) (cx,Y)" per peak
};

// One scan at threshold `minimum` over the accumulator of a width × height picture:
// every cell from row 1 on whose value is at least `minimum`, in index order, is merged
// (merge_peak), reconstructed (centre_intercepts, segment_in_picture), and kept when its
// angle is wanted and no kept line is a near duplicate. Logs each bright spot and the
// lines found; merged cells stay 0 in the accumulator for the next scan.
[[nodiscard]] Scan scan_lines(GreyImage& accumulator, int minimum, int width, int height);

inline constexpr int kPeakThresholdBase = 68;
inline constexpr std::array<int, 4> kPeakThresholdOffsets = {-10, 0, 10, 20};
inline constexpr std::size_t kWantedLines = 4;

// Scans at 68 plus each offset in turn (clamped to 0..255) until one yields exactly
// kWantedLines lines; otherwise the last scan's lines stand. The extrapolations of every
// scan are kept, in order.
[[nodiscard]] Scan search_lines(GreyImage& accumulator, int width, int height);

}  // namespace bk::image
