// Tells a window's moves apart from its other configure events (resizes, restacking):
// the page is told where its window is only when that changed.
#pragma once

#include <gtk/gtk.h>

namespace bk::shell {

class WindowMoves {
 public:
  // True when the event puts the window somewhere new (always for the first one).
  bool moved(const GdkEventConfigure& event) {
    if (event.x == x_ && event.y == y_) return false;
    x_ = event.x;
    y_ = event.y;
    return true;
  }

 private:
  int x_ = G_MININT;
  int y_ = G_MININT;
};

}  // namespace bk::shell
