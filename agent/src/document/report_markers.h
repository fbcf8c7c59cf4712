// Direction markers: a cell text that starts with "_L_", "_R_", "_D_" or "_U_" is drawn
// as an arrow followed by the rest of the text. The arrows' shapes live here too.
#pragma once

#include <array>
#include <string>

#include "document/pdf_writer.h"

namespace bk::document {

enum class Marker { None, Left, Right, Down, Up };

struct MarkedText {
  std::string text;
  Marker marker = Marker::None;
};

// Tests the marker codes in the order L, R, D, U, each only at the start of what the
// earlier ones left; a code that matches is removed everywhere in the text. The last one
// found wins, so "_L__R_x" is R with "x", and "x_L_" keeps its text and has no marker.
MarkedText split_marker(std::string text);

// The arrow for a marker whose cell is at `at` (mm): six points of one path.
std::array<PointMm, 6> arrow_path(Marker marker, PointMm at);

}  // namespace bk::document
