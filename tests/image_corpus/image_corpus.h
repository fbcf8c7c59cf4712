// Synthetic camera pictures with known lines, for judging the line search: a lit
// four-edged screen on a darker wall at the camera sizes (rotated, skewed, blurred,
// noisy, unevenly lit, JPEG-damaged, partly outside the picture), single straight edges
// every 15°, and pure noise. Made here from fixed seeds, so every run sees the same set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/analysis_types.h"

namespace bk::image::corpus {

// A true line: the part of an edge that lies inside the picture, end to end.
struct TrueLine {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct Picture {
  std::string kind;  // the class of picture, e.g. "screen/noise 30" or "single edge"
  std::string name;  // unique: kind, size and pose
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> jpeg;
  std::vector<TrueLine> lines;  // what the line search must find, and nothing else
};

// The four-edged screens: every class at 640×480, 1280×720, 1600×1200 and 1920×1080.
[[nodiscard]] std::vector<Picture> screen_pictures();

// One straight edge between a dark and a bright half at every 15° from vertical, at
// 640×480 and 1600×1200, plus a 45° edge through the picture's centre. Only those inside
// the wanted angle bands carry a true line.
[[nodiscard]] std::vector<Picture> single_edges();

// Gaussian (σ 50) and uniform noise, no line at all.
[[nodiscard]] std::vector<Picture> noise_pictures();

// Tolerances a found line must meet: its direction within 1° of the true line's, and
// its distance from the middle of the true line within 2 pixels.
inline constexpr double kAngleTolerance = 1.0;
inline constexpr double kDistanceTolerance = 2.0;

// How far a found line is from a true one: the difference of their directions in
// degrees (modulo a half turn), and the found line's distance from the true line's middle.
struct LineError {
  double degrees = 0;
  double pixels = 0;
};
[[nodiscard]] LineError error_of(const TrueLine& truth, const Record& found);

[[nodiscard]] bool matches(const TrueLine& truth, const Record& found);

struct Score {
  int found = 0;     // true lines matched by a record
  int missed = 0;    // true lines no record matches
  int spurious = 0;  // records that match no true line, or a true line already matched
  std::vector<LineError> errors;  // of each match
};

// Each record is paired with the first unmatched true line it matches.
[[nodiscard]] Score score(const Picture& picture, const std::vector<Record>& found);

}  // namespace bk::image::corpus
