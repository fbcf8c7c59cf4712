/*
 * Keeps a list of the dialogs still awaiting an answer; closing them emits the same "response"
 * signal that a user's answer would, and that signal also takes each one off the list.
 */
#include "open_dialogs.h"

#include <algorithm>
#include <vector>

namespace bk::shell {

namespace {

std::vector<GtkNativeDialog*>& open_dialogs() {
  static std::vector<GtkNativeDialog*> dialogs;
  return dialogs;
}

void forget(GtkNativeDialog* dialog, gint, gpointer) { std::erase(open_dialogs(), dialog); }

}  // namespace

void track_dialog(GtkNativeDialog* dialog) {
  open_dialogs().push_back(dialog);
  // Connected before the owner's handler, which may drop the last reference.
  g_signal_connect(dialog, "response", G_CALLBACK(forget), nullptr);
}

void close_open_dialogs() {
  // A copy, since each response erases its dialog from the list during the loop.
  const std::vector<GtkNativeDialog*> dialogs = open_dialogs();
  for (GtkNativeDialog* dialog : dialogs) {
    g_object_ref(dialog);
    gtk_native_dialog_hide(dialog);
    g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_DELETE_EVENT);
    g_object_unref(dialog);
  }
}

}  // namespace bk::shell
