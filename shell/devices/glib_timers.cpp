/*
 * Each timer is a GLib timeout source with a heap-allocated Pending as its callback data. pending_
 * holds one reference per source until it fires or the owner goes, and GLib deletes the Pending
 * when the source is destroyed.
 */
#include "glib_timers.h"

namespace bk::shell {

struct GlibTimers::Pending {
  GlibTimers* owner;
  GSource* source;
  std::function<void()> action;
};

GlibTimers::GlibTimers(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()) {}

GlibTimers::~GlibTimers() {
  for (GSource* source : pending_) {
    // Destroying the source also frees its Pending, and with it the action's captures.
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_unref(context_);
}

void GlibTimers::schedule(std::chrono::milliseconds delay, std::function<void()> action) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  auto* pending = new Pending{this, source, std::move(action)};
  g_source_set_callback(
      source, &GlibTimers::fire, pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  pending_.insert(source);
  g_source_attach(source, context_);
}

Scheduler GlibTimers::scheduler() {
  return [this](std::chrono::milliseconds delay, std::function<void()> action) {
    schedule(delay, std::move(action));
  };
}

gboolean GlibTimers::fire(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GlibTimers* owner = pending->owner;
  GSource* source = pending->source;
  // The entry goes before the action runs, so a destructor called from the action does not release
  // this source again.
  owner->pending_.erase(source);
  // The action may destroy the owner; nothing of it is touched afterwards.
  const std::function<void()> action = std::move(pending->action);
  g_source_unref(source);
  if (action) action();
  return G_SOURCE_REMOVE;
}

}  // namespace bk::shell
