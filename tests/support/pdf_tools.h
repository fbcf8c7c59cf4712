// What the real PDF tools (qpdf, poppler's pdftotext, pdfinfo, pdffonts, pdftoppm) make
// of a file, so report tests check the file as a reader sees it, not our own bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bk::test {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs /usr/bin/{tool} with the arguments and waits (at most 60 s).
ToolResult run_tool(const std::string& tool, const std::vector<std::string>& args);

// A word as pdftotext places it, in millimetres from the page's bottom-left corner.
struct PdfWord {
  std::string text;
  double left = 0;
  double right = 0;
  double bottom = 0;  // the lowest point of its box: a little below the baseline
  double top = 0;
};

// The words of every page, in reading order.
std::vector<std::vector<PdfWord>> pdf_words(const std::filesystem::path& pdf);
// pdftotext -layout of one page (1-based).
std::string pdf_page_text(const std::filesystem::path& pdf, int page);
// A field of pdfinfo ("Pages", "Title", "PDF version"), trimmed; "" when absent.
std::string pdf_info(const std::filesystem::path& pdf, const std::string& field);

// One page rendered in grey levels (0 black, 255 white).
struct GrayPage {
  int width = 0;
  int height = 0;
  double dpi = 0;
  std::vector<std::uint8_t> pixels;
  // The pixel at a point given in millimetres from the bottom-left corner.
  std::uint8_t at_mm(double x, double y) const;
  // The darkest pixel within radius_mm of the point, to ride out anti-aliasing.
  std::uint8_t darkest_near(double x, double y, double radius_mm) const;
};
GrayPage render_page(const std::filesystem::path& pdf, int page, int dpi);

}  // namespace bk::test
