/*
 * Carries out what a page asks of its window: running scripts, reporting the window's position and
 * choosing a file to save to. Placement is answered at once. Scripts and the save dialog answer
 * later from the main loop, each carrying its callback through GLib's user data as a heap object
 * that the completion handler takes over and frees.
 */
#include "web_page.h"

#include <fmt/format.h>

#include "open_dialogs.h"
#include "shell_log.h"

namespace bk::shell {

namespace {

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Ownership is taken before anything else, so the callback is freed on each path.
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  std::optional<ScriptError> failure;
  if (error != nullptr) {
    failure = ScriptError{fmt::format("{} {}", g_quark_to_string(error->domain), error->code),
                          error->message};
    g_error_free(error);
  }
  // The callback may be empty; it gets no error value when the script succeeded.
  if (*done) (*done)(failure);
}

struct SaveRequest {
  GtkFileChooserNative* dialog;
  std::function<void(const SaveOutcome&)> done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
  // Failure is the starting value and stays for an accept that yields no URI, and for a response
  // that is neither accept nor cancel.
  SaveOutcome outcome = SaveFailed{};
  if (response == GTK_RESPONSE_ACCEPT) {
    char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    if (uri != nullptr) {
      outcome = SaveChosen{uri};
      g_free(uri);
    }
  } else if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    // Closing the dialog is how a GTK user cancels it.
    outcome = SaveCancelled{};
  }
  // Drops the reference the dialog was created with; done lives in the request, which lasts until
  // this function returns.
  g_object_unref(request->dialog);
  request->done(outcome);
}

}  // namespace

void WebPage::evaluate(const std::string& script, ScriptDone done) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated,
                                      new ScriptDone(std::move(done)));
}

void WebPage::close_window() { gtk_window_close(window_); }

std::optional<PageHost::Placement> window_placement(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealized window has no GDK window, and so no position.
  if (surface == nullptr) return std::nullopt;
  GdkRectangle frame;
  // Unlike the widget's own size, the frame includes the window manager's title bar and borders.
  // It uses desktop coordinates like the monitor's area below, so the two can be compared.
  gdk_window_get_frame_extents(surface, &frame);
  PageHost::Placement placement{ScreenRect{frame.x, frame.y, frame.width, frame.height}, std::nullopt};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    placement.display = ScreenRect{area.x, area.y, area.width, area.height};
  }
  return placement;
}

std::optional<PageHost::Placement> WebPage::placement() { return window_placement(window_); }

void WebPage::choose_save_file(std::function<void(const SaveOutcome&)> done) {
  if (window_ == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window_))) return;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* request = new SaveRequest{dialog, std::move(done)};
  // Must precede the connect below: handlers run in the order they were connected, so the list
  // forgets the dialog before on_save_response releases it.
  track_dialog(GTK_NATIVE_DIALOG(dialog));
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  shell_log("Save dialog open");
}

}  // namespace bk::shell
