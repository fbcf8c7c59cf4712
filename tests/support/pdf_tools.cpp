/*
 * Runs the PDF command-line tools and turns what they produce into words, page text, info fields
 * and grey pixels. Each query starts its own process through run_tool and reads its standard
 * output, except render_page, which reads an image file from a temporary folder. Word boxes and
 * image rows count downwards from the top of the page, so both are flipped to give millimetres
 * from the bottom edge.
 */
#include "pdf_tools.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {
namespace {

constexpr double kMmPerPoint = 25.4 / 72.0;

std::string unescape_html(std::string text) {
  // "&amp;" comes last: replaced first, it would turn "&amp;lt;" into "&lt;" and then wrongly into
  // "<".
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::char_traits<char>::length(entity), plain);
    }
  }
  return text;
}

}  // namespace

ToolResult run_tool(const std::string& tool, const std::vector<std::string>& args) {
  // Declared before the child, so the folder is removed only after the child object is gone.
  TempDir output;
  ChildProcess child("/usr/bin/" + tool, args, output.path());
  ToolResult result;
  // -1 when the wait yields no status within the 60 seconds.
  result.status = child.wait_for(std::chrono::seconds(60)).value_or(-1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

std::vector<std::vector<PdfWord>> pdf_words(const std::filesystem::path& pdf) {
  const auto result = run_tool("pdftotext", {"-bbox", pdf.string(), "-"});
  static const std::regex kPage(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  static const std::regex kWord(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::vector<std::vector<PdfWord>> pages;
  double page_height = 0;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, kPage)) {
      pages.emplace_back();
      page_height = std::stod(match[2]);
    } else if (std::regex_search(line, match, kWord) && !pages.empty()) {
      // yMax is the lower edge, so it gives bottom: on a page 842 points high, yMax 100 becomes
      // (842 - 100) * 25.4 / 72, about 261.8 mm.
      pages.back().push_back({unescape_html(match[5]), std::stod(match[1]) * kMmPerPoint,
                              std::stod(match[3]) * kMmPerPoint,
                              (page_height - std::stod(match[4])) * kMmPerPoint,
                              (page_height - std::stod(match[2])) * kMmPerPoint});
    }
  }
  return pages;
}

std::string pdf_page_text(const std::filesystem::path& pdf, int page) {
  const std::string number = std::to_string(page);
  return run_tool("pdftotext", {"-layout", "-f", number, "-l", number, pdf.string(), "-"}).out;
}

std::string pdf_info(const std::filesystem::path& pdf, const std::string& field) {
  const auto result = run_tool("pdfinfo", {pdf.string()});
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // The colon keeps a name from matching a longer one: "Page" does not find "Pages:".
    if (!line.starts_with(field + ":")) continue;
    const auto value = line.find_first_not_of(' ', field.size() + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

std::uint8_t GrayPage::at_mm(double x, double y) const {
  const int column = static_cast<int>(x / 25.4 * dpi);
  // Row 0 is the top of the image: at 100 dpi and height 1100, y = 25.4 mm is 100 rows up, so row
  // 999.
  const int row = height - 1 - static_cast<int>(y / 25.4 * dpi);
  // Points off the page read as white, as does any point of the empty page from a failed render.
  if (column < 0 || column >= width || row < 0 || row >= height) return 255;
  return pixels[static_cast<std::size_t>(row) * width + column];
}

std::uint8_t GrayPage::darkest_near(double x, double y, double radius_mm) const {
  std::uint8_t darkest = 255;
  // One pixel per step, over a square of side 2 * radius_mm centred on the point.
  const double step = 25.4 / dpi;
  for (double dx = -radius_mm; dx <= radius_mm; dx += step) {
    for (double dy = -radius_mm; dy <= radius_mm; dy += step) darkest = std::min(darkest, at_mm(x + dx, y + dy));
  }
  return darkest;
}

GrayPage render_page(const std::filesystem::path& pdf, int page, int dpi) {
  TempDir folder;
  const std::string number = std::to_string(page);
  const auto prefix = folder / "page";
  (void)run_tool("pdftoppm", {"-gray", "-r", std::to_string(dpi), "-f", number, "-l", number,
                              "-singlefile", pdf.string(), prefix.string()});
  // A binary PGM: "P5", width, height, maximum value, one blank, then the pixels.
  std::istringstream in(read_file(prefix.string() + ".pgm"));
  GrayPage gray;
  std::string magic;
  int maximum = 0;
  in >> magic >> gray.width >> gray.height >> maximum;
  // Takes exactly one byte; skipping blanks with >> could swallow pixels whose values look like
  // white space.
  in.get();
  // A missing file reads as empty text and ends here too. A maximum of 255 means one byte per
  // pixel, which the resize below relies on.
  if (magic != "P5" || maximum != 255 || gray.width <= 0 || gray.height <= 0) return {};
  gray.dpi = dpi;
  gray.pixels.resize(static_cast<std::size_t>(gray.width) * gray.height);
  in.read(reinterpret_cast<char*>(gray.pixels.data()), static_cast<std::streamsize>(gray.pixels.size()));
  return gray;
}

}  // namespace bk::test
