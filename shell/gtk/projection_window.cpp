/*
 * Opens an undecorated window on the given monitor, makes it full screen there and loads the
 * projection page a second later. A finished load, or a configure event that moves_ reports as a
 * move, sends the page a script with the window's current placement. The window ends either when
 * GTK destroys it, which runs closed_, or when the owner deletes this object, which does not;
 * destroyed_ keeps the two paths apart.
 */
#include "projection_window.h"

#include <fmt/format.h>

#include "glib_tasks.h"
#include "page_script.h"
#include "shell_log.h"
#include "web_view.h"

namespace bk::shell {

namespace {

constexpr const char* kProjectionUrl = "http://127.0.0.1:11711/full.html?role=projection";

}  // namespace

ProjectionWindow::ProjectionWindow(GtkApplication* app, GdkMonitor* monitor, int monitor_index,
                                   std::function<void()> closed)
    : closed_(std::move(closed)) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, "bkshell projection");
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  // Monitor positions are relative to the whole desktop: a display to the right of one 1920 wide
  // starts at x = 1920.
  gtk_window_move(window, area.x, area.y);
  gtk_window_set_default_size(window, area.width, area.height);
  WebKitWebView* view = create_web_view({
      {"agentConnection",
       [this](JSCValue* body) {
         // page_ is still null when this handler is created; it is set below, before any page is
         // loaded that could send a message.
         if (auto json = script_value_as_json(body)) page_->bridge().handle(*json);
       }},
  });
  // Only the size varies, the origin is passed as 0,0: a 1920x1080 monitor at 1920,0 gives
  // "?role=projection&x=0&y=0&w=1920&h=1080".
  const std::string host = fmt::format("?role=projection&x={}&y={}&w={}&h={}", 0, 0, area.width, area.height);
  shell_log(fmt::format("Agent URL: {}", host));
  page_ = std::make_unique<PageWindow>(window, view, host);
  GdkRGBA dark_grey{0.2, 0.2, 0.2, 1.0};
  webkit_web_view_set_background_color(view, &dark_grey);

  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_fullscreen_on_monitor(window, gdk_monitor_get_display(monitor) != nullptr
                                               ? gdk_display_get_default_screen(gdk_monitor_get_display(monitor))
                                               : gdk_screen_get_default(),
                                   monitor_index);
  // If this object is deleted within the second, alive_ goes with it, the lock fails and the view
  // pointer is not used.
  run_after(std::chrono::seconds(1), [alive = std::weak_ptr<int>(alive_), view] {
    if (alive.lock()) webkit_web_view_load_uri(view, kProjectionUrl);
  });
}

ProjectionWindow::~ProjectionWindow() {
  page_->disconnect();
  // Both pointers are still valid after GTK has destroyed the window, because PageWindow holds
  // references to them.
  g_signal_handlers_disconnect_by_data(page_->view(), this);
  g_signal_handlers_disconnect_by_data(page_->window(), this);
  if (!destroyed_) {
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(page_->window()));
  }
}

void ProjectionWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<ProjectionWindow*>(self);
  if (window->destroyed_) return;
  window->destroyed_ = true;
  window->page_->disconnect();
  // Must stay the last step: the callback may delete this object.
  window->closed_();
}

gboolean ProjectionWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<ProjectionWindow*>(self);
  if (window->moves_.moved(*event)) window->set_client_window();
  return FALSE;
}

void ProjectionWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<ProjectionWindow*>(self)->set_client_window();
}

void ProjectionWindow::set_client_window() {
  const auto placement = window_placement(page_->window());
  // A window not yet realized has no placement to send.
  if (!placement) return;
  const std::string script = projection_screen_script(page_frame(placement->frame, placement->display));
  page_->evaluate(script);
  const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(page_->window())));
  shell_log(fmt::format("setClientWindow [proj]: {}; frm={},{} {}x{}, full={}", script, placement->frame.x,
                        placement->frame.y, placement->frame.width, placement->frame.height,
                        (state & GDK_WINDOW_STATE_FULLSCREEN) != 0 ? 1 : 0));
}

}  // namespace bk::shell
