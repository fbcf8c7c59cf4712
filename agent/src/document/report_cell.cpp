/*
 * Draws one template block: a text, a data value, a table or a line. The text is worked out first,
 * then a table or line is drawn if the block has no "value", and the text goes on last. Only a
 * table can change the row index handed back, which tells the caller where the next block
 * continues.
 */
#include "document/report_cell.h"

#include <limits>

#include "common/json_helper.h"
#include "document/report_markers.h"
#include "document/report_table.h"
#include "platform/log.h"

namespace bk::document {
namespace {

constexpr std::string_view kModule = "document::report";
constexpr double kArrowLineWidthMm = 0.2;
constexpr double kLineWidthMm = 0.5;
// The text of a marked cell starts this far right of its arrow.
constexpr double kArrowTextGapMm = 3;

// Accepts strings and whole numbers from 0 to 4294967295; a fraction, a negative number, a boolean
// or null gives no text, so nothing is drawn.
std::optional<std::string> value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return std::to_string(value.get<std::uint64_t>());
  }
  // Whole numbers set from signed C++ integers are stored as signed, so they miss the branch
  // above. Oversized unsigned ones also arrive here and fail the range test.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return std::to_string(value.get<std::int64_t>());
  }
  return std::nullopt;
}

void draw_text(const json& block, std::string text, PdfWriter& pdf, PointMm at) {
  const double size = json_helper::get_u32(block, "size", 12);
  MarkedText marked = split_marker(std::move(text));
  const bool marker = marked.marker != Marker::None;
  PointMm text_at{at.x + (marker ? kArrowTextGapMm : 0), at.y};
  PointMm arrow_at = at;
  if (json_helper::get_str(block, "align", "") == "right") {
    // The whole cell, arrow included, ends at the block position.
    const double width = pdf.text_width_mm(marked.text, size);
    // For a block at x = 190 with a text 20 mm wide, the text starts at 170 and the arrow sits at
    // 167.
    text_at.x = at.x - width;
    arrow_at.x = text_at.x - kArrowTextGapMm;
  }
  if (marker) pdf.path(arrow_path(marked.marker, arrow_at), kArrowLineWidthMm, kStrokeGrey);
  pdf.text(text_at, size, marked.text);
}

// Returns false when there is no usable end point, which lets render_cell report the block. The
// end point is in template units, while at has already been converted.
bool draw_line(const json& block, const PageSettings& page, PdfWriter& pdf, PointMm at) {
  const auto lineto = block.find("lineto");
  if (lineto == block.end() || !lineto->is_object()) return false;
  const auto x = json_helper::get_u32_opt(*lineto, "x");
  const auto y = json_helper::get_u32_opt(*lineto, "y");
  if (!x || !y) return false;
  const PointMm line[] = {at, page.position(*x, *y)};
  pdf.path(line, kLineWidthMm, kStrokeGrey);
  return true;
}

}  // namespace

// "value" names a member of data and wins over "text": when that member is missing, the literal
// text is not used instead.
std::optional<std::string> cell_text(const json& block, const json& data) {
  if (const auto name = json_helper::get_str_opt(block, "value")) {
    if (!data.is_object()) return std::nullopt;
    const auto value = data.find(*name);
    if (value == data.end()) return std::nullopt;
    return value_text(*value);
  }
  return json_helper::get_str_opt(block, "text");
}

std::size_t render_cell(const json& block, const json& data, std::size_t first_row,
                        const PageSettings& page, PdfWriter& pdf, PointMm at) {
  std::size_t next_row = first_row;
  auto text = cell_text(block, data);
  if (!block.contains("value")) {
    const auto table = block.find("table");
    if (table != block.end() && table->is_object()) {
      // The conditional yields a temporary that the reference keeps alive; without rows the table
      // gets a JSON null.
      const json& rows = data.is_object() && data.contains("rows") ? data["rows"] : json();
      next_row = render_table(*table, rows, first_row, page, pdf, at);
    } else if (!draw_line(block, page, pdf, at) && !text) {
      log::warn(kModule, "Block not handled: {}", block);
    }
  }
  if (text) draw_text(block, std::move(*text), pdf, at);
  return next_row;
}

}  // namespace bk::document
