// Reports as PDF readers see them: qpdf checks the file, poppler's tools give the pages,
// the title, the words with their places, the fonts and rendered pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "document/report.h"
#include "pdf_tools.h"
#include "platform/log.h"
#include "temp_dir.h"

namespace bk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PdfWord;

// install_font copies from this path, so a test that calls it needs the DejaVu font installed on
// the machine. Without it fs::copy_file throws and the test fails.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Where a template position lands, in mm from the bottom-left corner.
double x_mm(double thousandths) { return 5 + 200 * thousandths / 1000; }
// Template y grows downwards while PDF millimetres grow upwards, hence the subtraction: y 0 lands
// at 287 mm, y 100 at 259.3 and y 1000 at 10.
double y_mm(double thousandths) { return 287 - 277 * thousandths / 1000; }

// The head flag goes to every row. Tests that need a mix change single rows afterwards.
json rows_named(int count, bool head = false) {
  json rows = json::array();
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "row%03d", i);
    rows.push_back({{"n", name}, {"head", head}});
  }
  return rows;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search restarts one character after each hit, so overlapping matches count separately.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A title block at the top right, then a table at y 0 whose rows show their "n".
json titled_table_template() {
  // The outer braces make an array and the inner ones an object, so this is a list holding one
  // column. The head and row layouts share it, which lets rows of either kind print their "n".
  const json columns = {{{"value", "n"}, {"offset", 0}}};
  return {{"blocks",
           {{{"x", 700}, {"y", 0}, {"text", "Title"}},
            {{"x", 0}, {"y", 0}, {"table", {{"head", {{"columns", columns}}}, {"row", {{"columns", columns}}}}}}}}};
}

std::vector<std::string> texts_of(const std::vector<PdfWord>& words) {
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  return texts;
}

// Both ends are included: it builds the names 0 to `to` and drops the first `from`, so
// row_names(47, 93) holds 47 names.
std::vector<std::string> row_names(int from, int to) {
  std::vector<std::string> names;
  for (const auto& row : rows_named(to + 1)) names.push_back(row["n"]);
  return {names.begin() + from, names.end()};
}

// The table's words, in reading order.
std::vector<PdfWord> rows_of(const std::vector<PdfWord>& words) {
  std::vector<PdfWord> rows;
  for (const auto& w : words) {
    // The prefix keeps "Title" out, which sits at the same height as the first row. The input
    // order is kept, so tests can compare by index.
    if (w.text.starts_with("row")) rows.push_back(w);
  }
  return rows;
}

// For comparisons where only the set of words matters and not the order in which the PDF tool
// lists them.
std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  return texts;
}

// Returns the first match as a pointer into `words`, or null. The vector must outlive the pointer,
// so callers keep the page in a named variable and never pass a temporary.
const PdfWord* find_word(const std::vector<PdfWord>& words, const std::string& text) {
  for (const auto& w : words) {
    if (w.text == text) return &w;
  }
  return nullptr;
}

class ReportPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(log::install_file_logger(data_ / "bkagent.log"), "");
  }
  void TearDown() override {
    log::uninstall();
  }
  DataFolder folder() const { return DataFolder(data_.path()); }
  void install_font() {
    fs::create_directories(data_ / "cache");
    fs::copy_file(kDejaVu, data_ / "cache" / report::kFontFile);
  }
  // Generates the report and checks the file as qpdf sees it.
  fs::path generate(const json& report_template, const json& data) {
    const fs::path out = data_ / "report.pdf";
    const auto written = report::generate(out, report_template, data, folder());
    EXPECT_TRUE(written.has_value()) << written.error();
    const auto check = test::run_tool("qpdf", {"--check", out.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    return out;
  }
  std::string log_text() const { return test::read_file(data_ / "bkagent.log"); }

  test::TempDir data_;
};

TEST_F(ReportPdf, WithoutRowsOnePageHoldsEveryBlockOnce) {
  // The data has no "rows", so the table adds no words and the title is all that remains.
  const fs::path pdf = generate(titled_table_template(), json::object());
  EXPECT_EQ(test::pdf_info(pdf, "Pages"), "1");
  EXPECT_EQ(test::pdf_info(pdf, "Title"), report::kTitle);
  EXPECT_EQ(test::pdf_info(pdf, "PDF version"), "1.3");
  const auto pages = test::pdf_words(pdf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(texts_of(pages[0]), std::vector<std::string>{"Title"});
  EXPECT_NE(log_text().find("Output PDF to \"" + pdf.string() + "\""), std::string::npos);
}

TEST_F(ReportPdf, RowsFlowOverPagesAndTheBlocksBeforeTheTableRepeat) {
  const fs::path pdf = generate(titled_table_template(), {{"rows", rows_named(100)}});
  ASSERT_EQ(test::pdf_info(pdf, "Pages"), "3");
  const auto pages = test::pdf_words(pdf);
  ASSERT_EQ(pages.size(), 3u);
  // Row k of a page sits at 287 - 6k mm and must stay at or above 10 mm. Row 46 lies at 11 mm and
  // fits, row 47 would lie at 5 mm, so a page takes 47 rows and 100 rows split into 47, 47 and 6.
  const std::pair<int, int> expected[] = {{0, 46}, {47, 93}, {94, 99}};
  for (std::size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p);
    const auto rows = rows_of(pages[p]);
    EXPECT_EQ(texts_of(rows), row_names(expected[p].first, expected[p].second));
    EXPECT_EQ(std::ranges::count(texts_of(pages[p]), "Title"), 1);
    // Plain rows are 6 mm apart, the first on the table's own line at 287 mm.
    ASSERT_FALSE(rows.empty());
    // The word's box may be off the drawing line by up to 1 mm. The rows below are compared with
    // this first one, so a constant offset cancels out and 0.05 mm is enough for them.
    EXPECT_NEAR(rows[0].bottom, y_mm(0), 1.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_NEAR(rows[i].bottom, rows[0].bottom - 6.0 * static_cast<double>(i), 0.05) << i;
      EXPECT_NEAR(rows[i].left, x_mm(0), 0.05);
    }
    const PdfWord* title = find_word(pages[p], "Title");
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(title->left, x_mm(700), 0.05);
    // The title and the table both have y 0, so the title shares the first row's line on each
    // page.
    EXPECT_NEAR(title->bottom, rows[0].bottom, 0.05);
  }
  // The layout text shows the rows in order down the page.
  const std::string first = test::pdf_page_text(pdf, 1);
  EXPECT_LT(first.find("row000"), first.find("row001"));
  EXPECT_LT(first.find("row045"), first.find("row046"));
}

TEST_F(ReportPdf, HeadRowsTakeSevenMillimetres) {
  json rows = rows_named(3);
  rows[0]["head"] = true;
  const fs::path pdf = generate(titled_table_template(), {{"rows", rows}});
  // Kept as a named copy because `title` points into it, and because the report file is written
  // again further down.
  const auto page = test::pdf_words(pdf).at(0);
  const auto words = rows_of(page);
  ASSERT_EQ(texts_of(words), (std::vector<std::string>{"row000", "row001", "row002"}));
  const PdfWord* title = find_word(page, "Title");
  ASSERT_NE(title, nullptr);
  // The head is drawn 0.5 mm down, the next row 7 mm below the table's line.
  EXPECT_NEAR(words[0].bottom, title->bottom - 0.5, 0.05);
  // The 0.5 mm shift of the head is not added to the advance: the second row is 7 mm down, and the
  // third 7 + 6 = 13 mm.
  EXPECT_NEAR(words[1].bottom, title->bottom - 7.0, 0.05);
  EXPECT_NEAR(words[2].bottom, title->bottom - 13.0, 0.05);

  // Only head rows: 40 fit on a page (287 - 7 * 39 >= 10).
  const fs::path heads = generate(titled_table_template(), {{"rows", rows_named(100, true)}});
  const auto pages = test::pdf_words(heads);
  // 100 head rows at 40 a page make 40, 40 and 20.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(texts_of(rows_of(pages[0])), row_names(0, 39));
  EXPECT_EQ(texts_of(rows_of(pages[1])), row_names(40, 79));
  EXPECT_EQ(texts_of(rows_of(pages[2])), row_names(80, 99));
}

TEST_F(ReportPdf, ValuesAndMarkersAsTheyPrint) {
  const json report_template = {{"blocks",
                                 {{{"x", 0}, {"y", 100}, {"value", "count"}},
                                  {{"x", 200}, {"y", 100}, {"value", "ratio"}},
                                  {{"x", 400}, {"y", 100}, {"text", "_U_12"}},
                                  {{"x", 0}, {"y", 200}, {"text", "_L__R_x"}},
                                  {{"x", 400}, {"y", 200}, {"text", "x_L_"}},
                                  {{"x", 500}, {"y", 300}, {"text", "Right"}, {"align", "right"}}}}};
  const fs::path pdf = generate(report_template, {{"count", 7}, {"ratio", 7.5}});
  const auto words = test::pdf_words(pdf).at(0);
  // The whole number 7 prints, while the fractional 7.5 gives no word at all. Leading markers
  // vanish from the text, but "x_L_" keeps its marker because it does not stand at the start.
  EXPECT_EQ(sorted(texts_of(words)), sorted({"7", "12", "x", "x_L_", "Right"}));
  // Text after leading markers starts 3 mm to the right of the block. The shift is applied once,
  // not per marker: "_L__R_x" has two and its x still lands at 5 + 3 = 8 mm.
  struct Case {
    const char* text;
    double left;  // mm
  } cases[] = {
      {"7", x_mm(0)},
      {"12", x_mm(400) + 3},
      {"x", x_mm(0) + 3},
      {"x_L_", x_mm(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PdfWord* word = find_word(words, c.text);
    ASSERT_NE(word, nullptr);
    EXPECT_NEAR(word->left, c.left, 0.05);
  }
  const PdfWord* right = find_word(words, "Right");
  ASSERT_NE(right, nullptr);
  // With right alignment the block's x is where the text ends, here 5 + 100 = 105 mm.
  EXPECT_NEAR(right->right, x_mm(500), 0.2);
}

TEST_F(ReportPdf, TheCacheFontIsEmbeddedAndPrintsUnicode) {
  const json report_template = {{"blocks", {{{"x", 0}, {"y", 0}, {"value", "shooter"}}}}};
  const json data = {{"shooter", "Zoë Łukasiewicz"}};

  // Run once without and once with the cached font in the same process, so the font has to be
  // looked up for each report. Both paths name the same file, which is why this one is examined
  // before the second is made.
  const fs::path standard = generate(report_template, data);
  EXPECT_NE(test::run_tool("pdffonts", {standard.string()}).out.find("Helvetica"), std::string::npos);
  // Without the font, the standard one shows what Windows-1252 has.
  EXPECT_EQ(texts_of(test::pdf_words(standard).at(0)), (std::vector<std::string>{"Zoë", "?ukasiewicz"}));

  install_font();
  const fs::path embedded = generate(report_template, data);
  const std::string fonts = test::run_tool("pdffonts", {embedded.string()}).out;
  EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find(" yes "), std::string::npos) << fonts;  // the "emb" column
  // The cached font replaces the standard one for the whole report, not just for the letters the
  // standard one lacks.
  EXPECT_EQ(fonts.find("Helvetica"), std::string::npos) << fonts;
  EXPECT_EQ(texts_of(test::pdf_words(embedded).at(0)), (std::vector<std::string>{"Zoë", "Łukasiewicz"}));
  EXPECT_NE(log_text().find("Using font: DejaVuSans"), std::string::npos) << log_text();
}

TEST_F(ReportPdf, ArrowRuleAndLineAreDrawnWhereTheyBelong) {
  const json columns = {{{"text", "Head"}, {"offset", 0}}};
  const json report_template = {
      {"blocks",
       {{{"x", 100}, {"y", 100}, {"text", "_U_"}},
        {{"x", 100}, {"y", 500}, {"lineto", {{"x", 900}, {"y", 500}}}},
        {{"x", 100}, {"y", 300}, {"table", {{"head", {{"columns", columns}}}}}}}}};
  const fs::path pdf = generate(report_template, {{"rows", {{{"head", true}}}}});
  // At 300 dpi a millimetre is about 12 pixels, so a radius of 0.1 mm looks at roughly one pixel
  // around the point. A darkest value below 128 means ink is there, above 230 that the whole
  // surroundings are near white.
  const auto page = test::render_page(pdf, 1, 300);
  ASSERT_GT(page.width, 0);
  // The up arrow's shaft rises 3 mm from the block position; beside it the page is white.
  const double ax = x_mm(100), ay = y_mm(100);
  EXPECT_LT(page.darkest_near(ax, ay + 1.0, 0.1), 128);
  // Just under the 3 mm tip, so a shaft that is too short fails here.
  EXPECT_LT(page.darkest_near(ax, ay + 2.9, 0.1), 128);
  EXPECT_GT(page.darkest_near(ax + 2.0, ay + 1.0, 0.2), 230);
  EXPECT_GT(page.darkest_near(ax, ay - 1.5, 0.2), 230);
  // The head rule lies 1 mm below the table's line, from the table's x to 205 mm.
  const double rule_y = y_mm(300) - 1.0;
  // Probed at 150 mm, well away from the word "Head" that starts at 25 mm, so only the rule can
  // darken the spot.
  EXPECT_LT(page.darkest_near(150, rule_y, 0.1), 128);
  EXPECT_LT(page.darkest_near(204, rule_y, 0.1), 128);
  EXPECT_GT(page.darkest_near(x_mm(100) - 5, rule_y, 0.2), 230);
  EXPECT_GT(page.darkest_near(150, rule_y - 1.5, 0.2), 230);
  // The line runs between its two ends.
  EXPECT_LT(page.darkest_near(100, y_mm(500), 0.1), 128);
  EXPECT_GT(page.darkest_near(100, y_mm(500) + 1.5, 0.2), 230);
  // The line ends at x 900, which is 185 mm. This point at 195 mm must be blank.
  EXPECT_GT(page.darkest_near(x_mm(950), y_mm(500), 0.2), 230);
}

TEST_F(ReportPdf, PassesThatDrawNoRowsEndTheReport) {
  const json without_table = {{"blocks", {{{"x", 0}, {"y", 0}, {"text", "Only"}}}}};
  // y 1010 lands at 287 - 279.77 = 7.23 mm, under the 10 mm limit. No row fits on this page or on
  // a further one, so opening pages until the rows run out would never end.
  const json table_below_margin = {{"blocks", {{{"x", 0}, {"y", 1010}, {"table", {{"row", {{"columns", {{{"value", "n"}}}}}}}}}}}};
  const json without_blocks = json::object();
  std::size_t round = 0;
  for (const json& report_template : {without_table, table_below_margin, without_blocks}) {
    SCOPED_TRACE(report_template.dump());
    const fs::path pdf = generate(report_template, {{"rows", rows_named(5)}});
    EXPECT_EQ(test::pdf_info(pdf, "Pages"), "1");
    ++round;
    // The log keeps growing over the three reports, so the message must have appeared once more
    // after each of them. Five rows are given, hence "0 to 4".
    EXPECT_EQ(occurrences(log_text(), "Report stopped with rows 0 to 4 not drawn"), round);
  }
  EXPECT_NE(log_text().find("No blocks in template"), std::string::npos);
}

TEST_F(ReportPdf, AFailedWriteLeavesNothingBehind) {
  const fs::path missing = data_ / "missing" / "report.pdf";
  EXPECT_FALSE(report::generate(missing, titled_table_template(), json::object(), folder()).has_value());
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // A report that replaces an older one is whole: no temporary file stays beside it.
  const fs::path out = data_ / "report.pdf";
  test::write_file(out, "old");
  ASSERT_TRUE(report::generate(out, titled_table_template(), json::object(), folder()).has_value());
  EXPECT_EQ(test::run_tool("qpdf", {"--check", out.string()}).status, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_.path())) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"bkagent.log", "report.pdf"}));
}

TEST_F(ReportPdf, BlocksWithNothingToDrawAreLogged) {
  // The first block has a position but no content, the second is not even an object. Neither may
  // stop the third, which is drawn although it gives no position.
  const json report_template = {{"blocks", {{{"x", 0}, {"y", 0}, {"size", 20}}, 5, {{"text", "Kept"}}}}};
  const fs::path pdf = generate(report_template, json::object());
  EXPECT_EQ(texts_of(test::pdf_words(pdf).at(0)), std::vector<std::string>{"Kept"});
  // nlohmann::json keeps object keys sorted, so the logged block reads size, x, y although the
  // template lists x, y, size.
  EXPECT_NE(log_text().find("Block not handled: {\"size\":20,\"x\":0,\"y\":0}"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace bk
