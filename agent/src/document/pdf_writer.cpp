/*
 * Wraps one libharu document whose handles live in a heap-allocated State. Creation registers that
 * State with the library's error callback; a font and a page are then set as current, and the
 * drawing calls work on them. Drawing calls return no errors: without what they need they do
 * nothing, and a library failure is recorded in State and surfaces when the bytes are requested.
 * Text therefore needs both use_font and add_page before it.
 */
#include "document/pdf_writer.h"

#include <hpdf.h>
#include <hpdf_doc.h>

#include <fmt/format.h>

#include "document/windows1252.h"

namespace bk::document {
namespace {

// There are 72 points to an inch of 25.4 mm, so a width of 210 mm is about 595.3 points.
constexpr double kPointsPerMm = 72.0 / 25.4;

double pt(double mm) { return mm * kPointsPerMm; }

}  // namespace

// The library holds a pointer to this object as callback data, so its address must not change;
// behind the unique_ptr it stays put when a PdfWriter is moved.
struct PdfWriter::State {
  HPDF_Doc doc = nullptr;
  HPDF_Page page = nullptr;
  HPDF_Font font = nullptr;
  // Decides in shown whether text goes out as UTF-8 or as Windows-1252, so it must match the
  // encoding font was made with.
  bool embedded = false;
  // The first library error; later calls may fail because of it, so it is the one to report.
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = HPDF_OK;

  // Freeing the document also frees its pages and fonts, so those handles are not released
  // separately.
  ~State() {
    if (doc != nullptr) HPDF_Free(doc);
  }
};

namespace {

// Returns normally, so the failing library call goes back to its caller with a null or an error
// status and the program runs on.
void record_error(HPDF_STATUS error, HPDF_STATUS detail, void* user_data) {
  auto* state = static_cast<PdfWriter::State*>(user_data);
  if (state->error != HPDF_OK) return;
  state->error = error;
  state->detail = detail;
}

std::string error_text(HPDF_STATUS error, HPDF_STATUS detail) {
  return fmt::format("PDF library error 0x{:04X} (detail {})", error, detail);
}

}  // namespace

PdfWriter::PdfWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete State.
PdfWriter::PdfWriter(PdfWriter&&) noexcept = default;
PdfWriter& PdfWriter::operator=(PdfWriter&&) noexcept = default;
PdfWriter::~PdfWriter() = default;

std::expected<PdfWriter, std::string> PdfWriter::create(std::string_view title) {
  auto state = std::make_unique<State>();
  state->doc = HPDF_New(&record_error, state.get());
  if (state->doc == nullptr) return std::unexpected("cannot create a PDF document");
  state->doc->pdf_version = HPDF_VER_13;
  HPDF_SetCompressionMode(state->doc, HPDF_COMP_ALL);
  HPDF_SetInfoAttr(state->doc, HPDF_INFO_TITLE, std::string(title).c_str());
  // Has to come before use_font asks for the "UTF-8" encoding.
  HPDF_UseUTFEncodings(state->doc);
  // One check covers the calls above, since their failures reach record_error; on return, State's
  // destructor frees the document.
  if (state->error != HPDF_OK) return std::unexpected(error_text(state->error, state->detail));
  return PdfWriter(std::move(state));
}

std::string PdfWriter::use_font(const std::filesystem::path& truetype_file) {
  State& s = *state_;
  const HPDF_STATUS earlier = s.error;
  const char* name = HPDF_LoadTTFontFromFile(s.doc, truetype_file.c_str(), HPDF_TRUE);
  if (name != nullptr) s.font = HPDF_GetFont(s.doc, name, "UTF-8");
  s.embedded = name != nullptr && s.font != nullptr;
  if (!s.embedded) {
    // A missing or unreadable font is not an error of the document.
    HPDF_ResetError(s.doc);
    // detail needs no restoring: if earlier was HPDF_OK the next error overwrites it, and
    // otherwise record_error left both untouched.
    s.error = earlier;
    s.font = HPDF_GetFont(s.doc, "Helvetica", "WinAnsiEncoding");
  }
  return s.font != nullptr ? HPDF_Font_GetFontName(s.font) : "none";
}

bool PdfWriter::embedded_font() const { return state_->embedded; }

std::expected<void, std::string> PdfWriter::add_page(double width_mm, double height_mm) {
  State& s = *state_;
  HPDF_Page page = HPDF_AddPage(s.doc);
  if (page == nullptr) return std::unexpected(error_text(s.error, s.detail));
  HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(pt(width_mm)));
  HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(pt(height_mm)));
  // Set only on success, so after a failed call the previous page stays current.
  s.page = page;
  return {};
}

std::string PdfWriter::shown(std::string_view utf8) const {
  // The library takes C strings: a NUL would cut the text short.
  std::string text(utf8.substr(0, utf8.find('\0')));
  return state_->embedded ? text : utf8_to_windows1252(text);
}

void PdfWriter::text(PointMm at, double size_pt, std::string_view utf8) {
  State& s = *state_;
  if (s.page == nullptr || s.font == nullptr) return;
  HPDF_Page_BeginText(s.page);
  // The font is set on every call because a new page starts without one.
  HPDF_Page_SetFontAndSize(s.page, s.font, static_cast<HPDF_REAL>(size_pt));
  HPDF_Page_TextOut(s.page, static_cast<HPDF_REAL>(pt(at.x)), static_cast<HPDF_REAL>(pt(at.y)),
                    shown(utf8).c_str());
  HPDF_Page_EndText(s.page);
}

// Needs a current page as well as a font, or the width is 0. It measures the converted text, the
// same bytes that text would print.
double PdfWriter::text_width_mm(std::string_view utf8, double size_pt) {
  State& s = *state_;
  if (s.page == nullptr || s.font == nullptr) return 0;
  HPDF_Page_SetFontAndSize(s.page, s.font, static_cast<HPDF_REAL>(size_pt));
  return HPDF_Page_TextWidth(s.page, shown(utf8).c_str()) / kPointsPerMm;
}

void PdfWriter::path(std::span<const PointMm> points, double line_width_mm, Rgb stroke) {
  State& s = *state_;
  if (s.page == nullptr || points.empty()) return;
  HPDF_Page_SetLineWidth(s.page, static_cast<HPDF_REAL>(pt(line_width_mm)));
  // Only the stroke colour is set; the fill uses the page's current fill colour, which is black by
  // default in PDF.
  HPDF_Page_SetRGBStroke(s.page, static_cast<HPDF_REAL>(stroke.r), static_cast<HPDF_REAL>(stroke.g),
                         static_cast<HPDF_REAL>(stroke.b));
  HPDF_Page_MoveTo(s.page, static_cast<HPDF_REAL>(pt(points[0].x)),
                   static_cast<HPDF_REAL>(pt(points[0].y)));
  for (const PointMm& p : points.subspan(1)) {
    HPDF_Page_LineTo(s.page, static_cast<HPDF_REAL>(pt(p.x)), static_cast<HPDF_REAL>(pt(p.y)));
  }
  // With two points the path runs there and back and encloses no area, which is how a plain line
  // is drawn.
  HPDF_Page_ClosePathFillStroke(s.page);
}

std::expected<std::string, std::string> PdfWriter::bytes() {
  State& s = *state_;
  // Saving can itself record an error, hence the second check after it.
  if (s.error == HPDF_OK) HPDF_SaveToStream(s.doc);
  if (s.error != HPDF_OK) return std::unexpected(error_text(s.error, s.detail));
  std::string out(HPDF_GetStreamSize(s.doc), '\0');
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
  HPDF_ResetStream(s.doc);
  HPDF_ReadFromStream(s.doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &size);
  // The read call has set size to the number of bytes it delivered.
  out.resize(size);
  return out;
}

}  // namespace bk::document
