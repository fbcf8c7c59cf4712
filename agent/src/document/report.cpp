/*
 * Draws a template's blocks in repeated passes until the table rows run out, then writes the
 * finished PDF. The row index links the steps: a block starts at the row the block before it
 * returned, and the next pass resumes where the last ended. An error while drawing returns before
 * the output is touched, as writing is the final step.
 */
#include "document/report.h"

#include "common/json_helper.h"
#include "document/pdf_writer.h"
#include "document/report_cell.h"
#include "document/report_page.h"
#include "platform/atomic_write.h"
#include "platform/log.h"

namespace bk::report {
namespace {

using document::PageSettings;
using document::PdfWriter;
using nlohmann::json;

constexpr std::string_view kModule = "document::report";

// One pass over the blocks from current_row on, adding a page whenever a table stops
// with rows left. Returns the row the next pass starts at.
std::expected<std::size_t, std::string> draw_pass(const json& blocks, const json& data,
                                                  std::size_t current_row, std::size_t row_count,
                                                  const PageSettings& page, PdfWriter& pdf) {
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    const auto at = page.position(json_helper::get_u32(block, "x", 0), json_helper::get_u32(block, "y", 0));
    const std::size_t next_row =
        document::render_cell(block, data, current_row, page, pdf, at);
    // Only a block that advanced and left rows over opens a page, and later blocks of the pass
    // draw on it. With 50 rows and one table with room for 20, passes end at 20, 40 and 50, and
    // the last adds no page.
    if (next_row > current_row && next_row < row_count) {
      if (auto added = pdf.add_page(page.width, page.height); !added) {
        return std::unexpected(added.error());
      }
    }
    current_row = next_row;
  }
  return current_row;
}

}  // namespace

std::expected<void, std::string> generate(const std::filesystem::path& output,
                                          const json& report_template, const json& data,
                                          const DataFolder& folder) {
  log::info(kModule, "Output PDF to \"{}\"", output.string());
  const PageSettings page;
  auto pdf = PdfWriter::create(kTitle);
  if (!pdf) return std::unexpected(pdf.error());
  if (auto first = pdf->add_page(page.width, page.height); !first) {
    return std::unexpected(first.error());
  }
  const auto font_path = folder.cache_file(kFontFile);
  const std::string font = pdf->use_font(font_path);
  log::info(kModule, "Using font: {} (should be {})", font, font_path.string());

  const json* rows = data.is_object() && data.contains("rows") ? &data["rows"] : nullptr;
  const std::size_t row_count = rows != nullptr && rows->is_array() ? rows->size() : 0;
  std::size_t current_row = 0;
  const auto blocks = report_template.find("blocks");
  do {
    // find also gives end() when the template is not an object; either way the PDF has one blank
    // page.
    if (blocks == report_template.end() || !blocks->is_array()) {
      log::warn(kModule, "No blocks in template");
    } else {
      const std::size_t pass_start = current_row;
      auto next = draw_pass(*blocks, data, current_row, row_count, page, *pdf);
      if (!next) return std::unexpected(next.error());
      current_row = *next;
      // In a do-while, continue jumps to the condition, so the loop ends once the rows are done. A
      // pass that drew no row goes on to the break instead, which prevents an endless loop.
      if (current_row > pass_start) continue;
    }
    if (current_row < row_count) {
      // Another pass would draw the same nothing again.
      log::warn(kModule, "Report stopped with rows {} to {} not drawn: the template places no "
                "table rows on a page", current_row, row_count - 1);
    }
    break;
  } while (current_row < row_count);

  // The text and path calls return no error themselves; a library failure during drawing surfaces
  // here.
  auto bytes = pdf->bytes();
  if (!bytes) return std::unexpected(bytes.error());
  return files::write_file_atomically(output, *bytes);
}

}  // namespace bk::report
