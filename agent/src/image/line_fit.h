// A straight edge as the edge map shows it: where exactly it lies (a fit to the edge
// pixels along it), and how much of the map stands behind it.
#pragma once

#include <optional>

#include "image/grey_image.h"

namespace bk::image {

// The line cos θ × (x - w/2) + sin θ × (y - h/2) = ρ of a w × h picture; θ in radians.
struct NormalLine {
  double theta = 0;
  double rho = 0;
};

// The total least-squares line through the edge pixels near `guess`, refitted with a
// narrowing band (4, 2.5, then 1.5 pixels) so that a guess a degree off still settles on
// the edge. None when too few pixels lie near it to fit.
[[nodiscard]] std::optional<NormalLine> fit_to_edges(const GreyImage& edges, NormalLine guess);

// Along the line, stepping one pixel along its longer axis across the picture, the
// stretch where the line stands out most from the map around it: `on` counts its steps
// with an edge pixel within one pixel of the line, `beside` those with one 3 to 5 pixels
// away on either side, and the stretch is the one with the largest on - beside. A real
// edge has much more on it than beside it; in texture or noise both are alike.
// `length` is the stretch's length along the line in pixels (a step of a diagonal
// line covers more than one pixel of it).
struct LineSupport {
  int on = 0;
  int beside = 0;
  double length_per_step = 1;
  [[nodiscard]] int clear() const { return on - beside; }
  [[nodiscard]] double clear_length() const { return clear() * length_per_step; }
};
[[nodiscard]] LineSupport line_support(const GreyImage& edges, NormalLine line);

// Clears the edge pixels within `band` pixels of the line: what one found edge explains
// is not evidence for another.
void erase_line(GreyImage& edges, NormalLine line, double band);

}  // namespace bk::image
