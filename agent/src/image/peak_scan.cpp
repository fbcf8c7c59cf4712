#include "image/peak_scan.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "image/line_fit.h"
#include "platform/log.h"

namespace bk::image {
namespace {

constexpr std::string_view kModule = "image::analysis";

// Pixels either side of a found line that it explains: Canny's edge wanders by a pixel
// along a blurred or noisy step.
constexpr double kErasedBand = 2.0;

bool beats_neighbourhood(const LineVotes& votes, int angle_row, int rho) {
  const std::int32_t here = votes.at(angle_row, rho);
  for (int da = -2; da <= 2; ++da) {
    const int row = angle_row + da;
    if (row < 0 || row >= LineVotes::kAngles) continue;
    for (int dr = -2; dr <= 2; ++dr) {
      const int r = rho + dr;
      if ((da == 0 && dr == 0) || r < -votes.half || r > votes.half) continue;
      const std::int32_t other = votes.at(row, r);
      const bool earlier = da < 0 || (da == 0 && dr < 0);
      if (other > here || (earlier && other == here)) return false;
    }
  }
  return true;
}

// The line in the inspection accumulator's terms: θ° in -180..179, ρ ≥ 0.
struct Described {
  float theta_degrees;
  float rho;
};
Described described(double theta_degrees, double rho) {
  if (rho < 0) {
    rho = -rho;
    theta_degrees += 180;
  }
  if (theta_degrees >= 180) theta_degrees -= 360;
  if (theta_degrees < -180) theta_degrees += 360;
  return {static_cast<float>(theta_degrees), static_cast<float>(rho)};
}

// How far a cell rises above the cells 3 to 8 distances either side at its angle: in
// texture or noise every cell of an angle gets many votes, an edge's cell many more.
std::int32_t rise(const LineVotes& votes, int angle_row, int rho) {
  std::int32_t around = 0;
  for (int d = 3; d <= 8; ++d) {
    for (const int r : {rho - d, rho + d}) {
      if (r >= -votes.half && r <= votes.half) around += votes.at(angle_row, r);
    }
  }
  return votes.at(angle_row, rho) - around / 12;
}

}  // namespace

std::vector<Peak> accumulator_peaks(const LineVotes& votes, int minimum) {
  std::vector<Peak> peaks;
  for (int row = 0; row < LineVotes::kAngles; ++row) {
    const int index = std::abs(row + LineVotes::kFirstIndex);
    if (index <= 20 || index >= 70) continue;
    for (int rho = -votes.half; rho <= votes.half; ++rho) {
      const std::int32_t count = votes.at(row, rho);
      if (count >= minimum && beats_neighbourhood(votes, row, rho)) {
        peaks.push_back({row, rho, count, rise(votes, row, rho)});
      }
    }
  }
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.rise > b.rise; });
  return peaks;
}

Scan search_lines(const LineVotes& votes, const GreyImage& edges) {
  const int width = edges.width, height = edges.height;
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  std::vector<Peak> peaks = accumulator_peaks(votes, kPeakThresholdBase);
  if (peaks.size() > kMostPeaksExamined) peaks.resize(kMostPeaksExamined);

  Scan scan;
  // Each line borne out takes its pixels with it, so a second peak of the same edge (or
  // one crossing it at a slant) has nothing left to stand on.
  GreyImage remaining = peaks.empty() ? GreyImage() : edges;
  for (const Peak& peak : peaks) {
    const int index = peak.angle_row + LineVotes::kFirstIndex;
    const Described spot = described(index, peak.rho);
    log::info(kModule, "Bright spot: {}, {}, {}", spot.theta_degrees, spot.rho, peak.votes);

    const auto fitted = fit_to_edges(remaining, {hough_angle_of_index(index), static_cast<double>(peak.rho)});
    if (!fitted || line_support(remaining, *fitted).clear_length() < kPeakThresholdBase) continue;
    erase_line(remaining, *fitted, kErasedBand);
    const Described line = described(fitted->theta * 57.29578, fitted->rho);
    const Intercepts crossing = centre_intercepts(line.theta_degrees, line.rho, cx, cy);
    scan.extrapolations.push_back(fmt::format("EXTRAPOLATE: ({},{}) ({},{})", crossing.x, cy, cx, crossing.y));

    const std::optional<Segment> segment = segment_in_picture(line.theta_degrees, line.rho, width, height);
    if (!segment || !is_wanted_angle(angle_from_vertical(*segment))) continue;
    const bool duplicate = std::any_of(scan.lines.begin(), scan.lines.end(), [&](const FoundLine& kept) {
      return is_near_duplicate(kept.segment, *segment);
    });
    if (!duplicate) scan.lines.push_back({*segment, peak.votes});
  }
  if (log::enabled()) {
    std::vector<std::array<float, 5>> listed;
    for (const FoundLine& line : scan.lines) {
      const Segment& s = line.segment;
      listed.push_back({s.x1, s.y1, s.x2, s.y2, static_cast<float>(line.strength)});
    }
    log::info(kModule, "lines={}", listed);
  }
  return scan;
}

}  // namespace bk::image
