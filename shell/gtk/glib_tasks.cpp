/*
 * Wraps each task in a heap copy that a GLib source owns. run_once calls it and removes the
 * source, and destroy_task then frees the copy, also when the source is removed before it ran.
 */
#include "glib_tasks.h"

#include <glib.h>

namespace bk::shell {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(task)),
                  destroy_task);
}

unsigned run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                            new std::function<void()>(std::move(task)), destroy_task);
}

}  // namespace bk::shell
