// The one table kind a report knows: rows from the data drawn downwards from the block's
// position with the "head" or "row" column set, until the rows or the page run out.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "document/pdf_writer.h"
#include "document/report_page.h"

namespace bk::document {

// Plain rows are 6 mm high; head rows 7 mm with a rule under them.
inline constexpr double kRowHeightMm = 6;
inline constexpr double kHeadPaddingMm = 0.5;

// Draws rows from first_row on while the cursor stays above the bottom margin; returns
// the index of the first row not drawn (the row count when all were).
std::size_t render_table(const nlohmann::json& table, const nlohmann::json& rows,
                         std::size_t first_row, const PageSettings& page, PdfWriter& pdf,
                         PointMm at);

}  // namespace bk::document
