// The report page: A4 portrait with fixed margins, and how a template's positions (in
// thousandths of the printable area, y counted down from the top margin) become
// millimetres from the bottom-left corner.
#pragma once

#include <cstdint>

#include "document/pdf_writer.h"

namespace bk::document {

struct PageSettings {
  double width = 210;
  double height = 297;
  double margin_x = 5;
  double margin_y = 10;

  double printable_width() const { return width - 2 * margin_x; }
  double printable_height() const { return height - 2 * margin_y; }

  // A horizontal distance of `thousandths` of the printable width.
  double across(std::uint32_t thousandths) const { return printable_width() * thousandths / 1000.0; }

  PointMm position(std::uint32_t x, std::uint32_t y) const {
    return {margin_x + across(x), (height - margin_y) - printable_height() * y / 1000.0};
  }
};

}  // namespace bk::document
