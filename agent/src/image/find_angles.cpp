#include "image/find_angles.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "image/bresenham.h"
#include "image/canny.h"
#include "image/hough_histogram.h"
#include "image/hough_voting.h"
#include "image/inspection_files.h"
#include "image/jpeg_codec.h"
#include "image/peak_scan.h"
#include "platform/log.h"

namespace bk::image {
namespace {

constexpr std::string_view kModule = "image::analysis";

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int rounded(float value) { return static_cast<int>(std::lround(value)); }

}  // namespace

std::optional<std::vector<Record>> find_angles(std::span<const std::uint8_t> jpeg,
                                               const InspectionFolders& folders) {
  save_inspection_bytes(folders.vorndata, "setup.jpg", jpeg, "Cannot write setup.jpg");

  auto decoded = decode_jpeg_grey(jpeg, kMaxAnalysedPixels);
  if (!decoded) {
    log::warn(kModule, "find_angles: error reading image - {}", decoded.error());
    return std::nullopt;
  }
  const GreyImage& grey = *decoded;
  log::info(kModule, "find_angles: source image width={} height={}", grey.width, grey.height);

  const GreyImage edges = canny(grey);
  save_inspection_png(folders.working, "edge1_0.png", edges, "Error saving edge PNG", PngPacking::Runs);

  const LineVotes votes = count_votes(edges);
  // The 8-bit accumulator is only for people: its histogram in the log, its picture.
  const std::filesystem::path images =
      folders.vorndata.empty() ? std::filesystem::path() : folders.vorndata / "images";
  GreyImage accumulator;
  if (log::enabled() || !images.empty()) accumulator = inspection_accumulator(votes, grey.width, grey.height);
  if (log::enabled()) {
    const ValueHistogram histogram = value_histogram(accumulator);
    log::info(kModule, "hough_histogram={}", histogram);
    log::info(kModule, "Bright spot threshold={}, could have been {}", kPeakThresholdBase,
              suggested_threshold(histogram));
  }

  const Scan found = search_lines(votes, edges);
  for (const std::string& text : found.extrapolations) print_line(text);

  // The annotated copy only when there is a folder for it.
  GreyImage annotated = folders.working.empty() ? GreyImage() : grey;
  std::vector<Record> records;
  records.reserve(found.lines.size());
  for (const FoundLine& line : found.lines) {
    const Segment& s = line.segment;
    draw_line(annotated, rounded(s.x1), rounded(s.y1), rounded(s.x2), rounded(s.y2), 255);
    print_line(fmt::format("[{}, {}, {}, {}]", s.x1, s.y1, s.x2, s.y2));
    records.push_back({static_cast<std::int32_t>(s.x1), static_cast<std::int32_t>(s.y1),
                       static_cast<std::int32_t>(s.x2), static_cast<std::int32_t>(s.y2)});
  }
  std::fflush(stdout);

  save_inspection_png(images, "hough1_0.png", accumulator, "Error saving hough space PNG", PngPacking::Runs);
  save_inspection_png(folders.working, "lines1_0.png", annotated, "Error saving annotated image",
                      PngPacking::Stored);
  return records;
}

}  // namespace bk::image
