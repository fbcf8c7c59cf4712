// PdfWriter: the few PDF operations a report needs, on libharu. Lengths are millimetres
// from the bottom-left corner of the page, text sizes points. Text is UTF-8: with a
// TrueType font it is embedded and shown as written; with the standard Helvetica it goes
// through Windows-1252 and characters outside that code page print as '?'.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace bk::document {

struct PointMm {
  double x = 0;
  double y = 0;
};

struct Rgb {
  double r = 0;
  double g = 0;
  double b = 0;
};

class PdfWriter {
 public:
  // A document (PDF 1.3) with the title and no pages yet.
  [[nodiscard]] static std::expected<PdfWriter, std::string> create(std::string_view title);
  PdfWriter(PdfWriter&&) noexcept;
  PdfWriter& operator=(PdfWriter&&) noexcept;
  ~PdfWriter();

  // Makes the TrueType file the font of all later text, embedded; when the file cannot be
  // read, the standard Helvetica. Returns the name of the font in use.
  std::string use_font(const std::filesystem::path& truetype_file);
  bool embedded_font() const;

  // Starts a new page of the size; drawing goes to it from now on.
  [[nodiscard]] std::expected<void, std::string> add_page(double width_mm, double height_mm);

  void text(PointMm at, double size_pt, std::string_view utf8);
  double text_width_mm(std::string_view utf8, double size_pt);
  // A path through the points, closed, filled and stroked.
  void path(std::span<const PointMm> points, double line_width_mm, Rgb stroke);

  // The whole file, or the first error the library reported on the way.
  [[nodiscard]] std::expected<std::string, std::string> bytes();

  struct State;  // the library's handles; its error callback records into it

 private:
  explicit PdfWriter(std::unique_ptr<State> state);
  std::string shown(std::string_view utf8) const;
  std::unique_ptr<State> state_;
};

}  // namespace bk::document
