/*
 * Makes y relative to the display's top edge: 1180 on a display starting at 1080 becomes 100.
 */
#include "geometry.h"

namespace bk::shell {

PageRect page_frame(const ScreenRect& window, const std::optional<ScreenRect>& display) {
  const int top = display ? display->y : 0;
  return PageRect{static_cast<double>(window.x), static_cast<double>(window.y - top),
                  static_cast<double>(window.width), static_cast<double>(window.height)};
}

}  // namespace bk::shell
