#include "image/peak_scan.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "image/hough_voting.h"
#include "platform/log.h"

namespace bk::image {
namespace {

constexpr std::string_view kModule = "image::analysis";

float column_angle(std::size_t index) {
  return static_cast<float>(static_cast<int>(index % kHoughColumns) - 180);
}
float row_distance(std::size_t index) { return static_cast<float>(index / kHoughColumns); }

}  // namespace

Peak merge_peak(GreyImage& accumulator, std::size_t index, int minimum) {
  Peak peak{column_angle(index), row_distance(index)};
  const auto size = static_cast<std::ptrdiff_t>(accumulator.values.size());
  for (const int offset : kPeakNeighbourhood) {
    const std::ptrdiff_t other = static_cast<std::ptrdiff_t>(index) + offset;
    if (other < 0 || other >= size) continue;
    std::uint8_t& cell = accumulator.values[static_cast<std::size_t>(other)];
    if (cell < minimum) continue;
    cell = 0;
    peak.theta_degrees = (peak.theta_degrees + column_angle(static_cast<std::size_t>(other))) / 2.0f;
    peak.rho = (peak.rho + row_distance(static_cast<std::size_t>(other))) / 2.0f;
  }
  return peak;
}

Scan scan_lines(GreyImage& accumulator, int minimum, int width, int height) {
  const float cx = static_cast<float>(width) / 2.0f;
  const float cy = static_cast<float>(height) / 2.0f;
  Scan scan;
  for (std::size_t i = kHoughColumns; i < accumulator.values.size(); ++i) {
    const std::uint8_t value = accumulator.values[i];
    if (value < minimum) continue;
    log::info(kModule, "Bright spot: {}, {}, {}", column_angle(i), row_distance(i), value);

    const Peak peak = merge_peak(accumulator, i, minimum);
    const Intercepts crossing = centre_intercepts(peak.theta_degrees, peak.rho, cx, cy);
    scan.extrapolations.push_back(
        fmt::format("EXTRAPOLATE: ({},{}) ({},{})", crossing.x, cy, cx, crossing.y));

    const std::optional<Segment> segment = segment_in_picture(crossing, width, height);
    if (!segment || !is_wanted_angle(angle_from_vertical(*segment))) continue;
    const bool duplicate = std::any_of(scan.lines.begin(), scan.lines.end(), [&](const FoundLine& kept) {
      return is_near_duplicate(kept.segment, *segment);
    });
    if (!duplicate) scan.lines.push_back({*segment, value});
  }
  if (log::enabled()) {
    std::vector<std::array<float, 5>> described;
    for (const FoundLine& line : scan.lines) {
      const Segment& s = line.segment;
      described.push_back({s.x1, s.y1, s.x2, s.y2, static_cast<float>(line.strength)});
    }
    log::info(kModule, "lines={}", described);
  }
  return scan;
}

Scan search_lines(GreyImage& accumulator, int width, int height) {
  Scan result;
  for (const int offset : kPeakThresholdOffsets) {
    const int minimum = std::clamp(kPeakThresholdBase + offset, 0, 255);
    Scan scan = scan_lines(accumulator, minimum, width, height);
    result.extrapolations.insert(result.extrapolations.end(), scan.extrapolations.begin(),
                                 scan.extrapolations.end());
    result.lines = std::move(scan.lines);
    if (result.lines.size() == kWantedLines) break;
  }
  return result;
}

}  // namespace bk::image
