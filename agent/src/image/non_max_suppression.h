// Thinning of the gradient magnitude to ridges one pixel wide.
#pragma once

#include "image/gradients.h"

namespace bk::image {

// Keeps a pixel's magnitude when it is greater than its neighbour behind it along its
// gradient sector and not less than the one ahead, and sets it to 0 otherwise. Behind
// and ahead per sector: Across (x-1,y) and (x+1,y); Falling (x-1,y-1) and (x+1,y+1);
// Down (x,y-1) and (x,y+1); Rising (x+1,y-1) and (x-1,y+1). The unequal test keeps
// exactly one of two equal neighbours on a ridge, so a step edge stays one pixel wide.
// The outermost row and column on each side are 0: they lack a neighbour to compare.
[[nodiscard]] FloatImage suppress_non_maxima(const Gradients& gradients);

}  // namespace bk::image
