// Window places as the pages expect them: x as the window system gives it, y measured
// down from the top edge of the window's own display.
#pragma once

#include <optional>

#include "page_script.h"

namespace bk::shell {

// A rectangle in the window system's global coordinates, origin at the top left.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window frame as the page sees it; a window without a display counts from 0.
PageRect page_frame(const ScreenRect& window, const std::optional<ScreenRect>& display);

}  // namespace bk::shell
