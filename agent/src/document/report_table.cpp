#include "document/report_table.h"

#include "common/json_helper.h"
#include "document/report_cell.h"

namespace bk::document {
namespace {

constexpr double kRuleWidthMm = 0.5;

// The columns a row is drawn with, or null when its column set has none.
const nlohmann::json* columns_for(const nlohmann::json& table, bool head) {
  const auto set = table.find(head ? "head" : "row");
  if (set == table.end() || !set->is_object()) return nullptr;
  const auto columns = set->find("columns");
  if (columns == set->end() || !columns->is_array()) return nullptr;
  return &*columns;
}

}  // namespace

std::size_t render_table(const nlohmann::json& table, const nlohmann::json& rows,
                         std::size_t first_row, const PageSettings& page, PdfWriter& pdf,
                         PointMm at) {
  if (!rows.is_array()) return first_row;
  double cursor = at.y;
  std::size_t next_row = first_row;
  for (std::size_t index = first_row; index < rows.size(); ++index) {
    const nlohmann::json& row = rows[index];
    // A row that is not an object, or whose column set is missing, takes no room but is
    // passed over, so that no later page draws it again.
    const bool head = row.is_object() && json_helper::get_bool(row, "head", false);
    const nlohmann::json* columns = row.is_object() ? columns_for(table, head) : nullptr;
    if (columns == nullptr) {
      next_row = index + 1;
      continue;
    }
    if (cursor < page.margin_y) break;
    if (head) cursor -= kHeadPaddingMm;
    for (const auto& column : *columns) {
      if (!column.is_object()) continue;
      const PointMm cell{at.x + page.across(json_helper::get_u32(column, "offset", 0)), cursor};
      (void)render_cell(column, row, 0, page, pdf, cell);
    }
    if (head) {
      cursor -= kHeadPaddingMm;
      const PointMm rule[] = {{at.x, cursor}, {page.width - page.margin_x, cursor}};
      pdf.path(rule, kRuleWidthMm, kStrokeGrey);
    }
    cursor -= kRowHeightMm;
    next_row = index + 1;
  }
  return next_row;
}

}  // namespace bk::document
