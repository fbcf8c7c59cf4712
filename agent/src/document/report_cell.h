// Drawing one template block: its text (literal, or a value looked up in the data) with
// an optional direction arrow, a line, or a table that flows over pages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "document/pdf_writer.h"
#include "document/report_page.h"

namespace bk::document {

using json = nlohmann::json;

// Grey of every stroke a report draws.
inline constexpr Rgb kStrokeGrey{0.196, 0.196, 0.196};

// The text a block shows: with "value", the data member of that name when it is a text
// or a number that fits u32 (absent otherwise); without it, "text".
std::optional<std::string> cell_text(const json& block, const json& data);

// Draws the block at `at` (mm). Returns the index of the next table row still to be
// drawn; blocks without a table return first_row.
std::size_t render_cell(const json& block, const json& data, std::size_t first_row,
                        const PageSettings& page, PdfWriter& pdf, PointMm at);

}  // namespace bk::document
