// The bridge's repeating timer on the GLib main loop.
#pragma once

#include "bridge_host.h"

namespace bk::shell {

class GlibTicker : public Ticker {
 public:
  GlibTicker() = default;
  ~GlibTicker() override { stop(); }
  GlibTicker(const GlibTicker&) = delete;
  GlibTicker& operator=(const GlibTicker&) = delete;

  void start(std::chrono::milliseconds interval, std::function<void()> tick) override;
  void stop() override;

 private:
  static int on_tick(void* self);
  unsigned source_ = 0;
  std::function<void()> tick_;
};

}  // namespace bk::shell
