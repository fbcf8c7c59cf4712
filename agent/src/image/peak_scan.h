// Finding lines in the accumulator: peaks that stand out in their neighbourhood, each
// settled on the edge pixels behind it, kept when the edge map bears it out, diagonal
// enough and not a near duplicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/grey_image.h"
#include "image/hough_voting.h"
#include "image/line_geometry.h"

namespace bk::image {

// Votes a peak needs, and pixels of clear edge its line needs (line_support's
// clear_length()).
inline constexpr int kPeakThresholdBase = 68;

// At most this many peaks, those that rise most, are examined: a screen has four edges, and a
// picture of texture or noise has peaks by the thousand.
inline constexpr std::size_t kMostPeaksExamined = 48;

struct Peak {
  int angle_row = 0;  // LineVotes row: angle index angle_row - 90
  int rho = 0;        // signed distance
  std::int32_t votes = 0;
  std::int32_t rise = 0;  // votes less the mean of the cells 3 to 8 distances either side
};

// Cells with at least `minimum` votes that no cell of their 5×5 neighbourhood beats
// (of equal ones the first in angle, then distance order wins), whose angle index lies
// strictly between 20 and 70 either way from 0 (lines near the wanted angles); those that
// rise most above their surroundings first, ties in index order.
[[nodiscard]] std::vector<Peak> accumulator_peaks(const LineVotes& votes, int minimum);

struct FoundLine {
  Segment segment;
  std::int32_t strength = 0;  // the peak's votes
};

struct Scan {
  std::vector<FoundLine> lines;
  std::vector<std::string> extrapolations;  // "EXTRAPOLATE: (X,cy) (cx,Y)" per line borne out
};

// The lines of an edge map from its votes: each peak in turn (logged as "Bright spot:
// θ°, ρ, votes", θ° in -180..179 with ρ ≥ 0 as the inspection accumulator has it) is
// fitted to the edge pixels near it; a fit whose clear support is at least
// kPeakThresholdBase pixels long is extrapolated and reconstructed (segment_in_picture), and kept
// when its angle is wanted and no line kept before it is a near duplicate. Strongest
// first; logs the lines found.
[[nodiscard]] Scan search_lines(const LineVotes& votes, const GreyImage& edges);

}  // namespace bk::image
