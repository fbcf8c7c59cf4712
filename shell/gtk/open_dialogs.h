// The file dialogs the shell has open, so that a stop can close them first: a modal
// dialog's grab would otherwise swallow the main window's close.
#pragma once

#include <gtk/gtk.h>

namespace bk::shell {

// Main thread only. The dialog is forgotten when it answers.
void track_dialog(GtkNativeDialog* dialog);

// Hides every open dialog and answers it as closed by the user (its "response" handlers
// run with GTK_RESPONSE_DELETE_EVENT), so that whoever waits on it finishes.
void close_open_dialogs();

}  // namespace bk::shell
