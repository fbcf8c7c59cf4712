// One-shot timers on a GLib main context: a Scheduler for the device watchers. Timers
// still pending when the owner goes are cancelled, so no action outlives what it uses.
#pragma once

#include <glib.h>

#include <memory>
#include <set>

#include "device_callbacks.h"

namespace bk::shell {

class GlibTimers {
 public:
  // context: where the actions run; nullptr for the thread-default main context.
  explicit GlibTimers(GMainContext* context = nullptr);
  ~GlibTimers();
  GlibTimers(const GlibTimers&) = delete;
  GlibTimers& operator=(const GlibTimers&) = delete;

  void schedule(std::chrono::milliseconds delay, std::function<void()> action);
  // A Scheduler that forwards to this object; valid while it lives.
  [[nodiscard]] Scheduler scheduler();

 private:
  struct Pending;
  static gboolean fire(gpointer data);

  GMainContext* context_;
  std::set<GSource*> pending_;
};

}  // namespace bk::shell
