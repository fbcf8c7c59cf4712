/*
 * Strips direction codes from a cell text and supplies the matching arrow as points of a single
 * path. split_marker picks the marker and has remove_all delete its code; arrow_path turns a
 * marker into coordinates without seeing the text.
 */
#include "document/report_markers.h"

#include <string_view>
#include <utility>

namespace bk::document {
namespace {

// Makes one pass and does not search the joined pieces again: "__L_L_" becomes "_L_", which stays.
void remove_all(std::string& text, std::string_view code) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(code); at != std::string::npos; at = text.find(code, from)) {
    kept.append(text, from, at - from);
    from = at + code.size();
  }
  kept.append(text, from);
  text = std::move(kept);
}

}  // namespace

MarkedText split_marker(std::string text) {
  static constexpr std::pair<std::string_view, Marker> kCodes[] = {
      {"_L_", Marker::Left}, {"_R_", Marker::Right}, {"_D_", Marker::Down}, {"_U_", Marker::Up}};
  MarkedText result;
  for (const auto& [code, marker] : kCodes) {
    if (text.starts_with(code)) {
      remove_all(text, code);
      result.marker = marker;
    }
  }
  result.text = std::move(text);
  return result;
}

// y grows upwards, so Up ends at y + 3. One path cannot lift the pen, so it passes the tip again
// between head strokes. None gives six value-initialised points, not an empty path.
std::array<PointMm, 6> arrow_path(Marker marker, PointMm at) {
  const double x = at.x;
  const double y = at.y;
  switch (marker) {
    case Marker::Up:
      return {{{x, y}, {x, y + 3}, {x + 1, y + 2}, {x, y + 3}, {x - 1, y + 2}, {x, y + 3}}};
    case Marker::Down:
      return {{{x, y}, {x - 1, y + 1}, {x, y}, {x + 1, y + 1}, {x, y}, {x, y + 3}}};
    case Marker::Left:
      return {{{x - 1, y + 1.5}, {x, y + 2.5}, {x - 1, y + 1.5}, {x, y + 0.5}, {x - 1, y + 1.5},
               {x + 2, y + 1.5}}};
    case Marker::Right:
      return {{{x - 1, y + 1.5}, {x + 2, y + 1.5}, {x + 1, y + 2.5}, {x + 2, y + 1.5},
               {x + 1, y + 0.5}, {x + 2, y + 1.5}}};
    case Marker::None:
      break;
  }
  return {};
}

}  // namespace bk::document
