#include "glib_ticker.h"

#include <glib.h>

namespace bk::shell {

void GlibTicker::start(std::chrono::milliseconds interval, std::function<void()> tick) {
  stop();
  tick_ = std::move(tick);
  source_ = g_timeout_add(static_cast<guint>(interval.count()), &GlibTicker::on_tick, this);
}

void GlibTicker::stop() {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
}

int GlibTicker::on_tick(void* self) {
  auto* ticker = static_cast<GlibTicker*>(self);
  // The tick may stop this timer (or start a new one); keep the function alive meanwhile.
  const guint running = ticker->source_;
  const auto tick = ticker->tick_;
  tick();
  return ticker->source_ == running ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace bk::shell
