/*
 * Ties one web view to an agent bridge for as long as the object lives. The constructor registers
 * the bridge and gives the resulting token to the link. When the view commits a new document, and
 * again on destruction, the current connection is removed from the agent and then from the bridge.
 */
#include "page_window.h"

#include <fmt/format.h>

#include "agent_inbox.h"
#include "bkagent.h"
#include "shell_log.h"

namespace bk::shell {

PageWindow::PageWindow(GtkWindow* window, WebKitWebView* view, std::string host)
    : window_(window),
      view_(view),
      page_(window, view),
      bridge_(BridgeServices{link_, page_, microphone_, ticker_, [] { return Clock::now(); },
                             shell_log},
              std::move(host)) {
  // Held until this object goes, so a late timer or reply never meets a freed view.
  g_object_ref(window_);
  g_object_ref(view_);
  token_ = register_bridge(bridge_);
  link_.set_token(token_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

PageWindow::~PageWindow() {
  // Handlers go first: a view kept alive by another reference could otherwise report a load to a
  // deleted object.
  g_signal_handlers_disconnect_by_data(view_, this);
  disconnect();
  unregister_bridge(token_);
  g_object_unref(view_);
  g_object_unref(window_);
}

void PageWindow::evaluate(const std::string& script) {
  page_.evaluate(script, [](const std::optional<ScriptError>& error) {
    if (error) shell_log(fmt::format("Error evaluating javascript {} ({})", error->description, error->exception));
  });
}

void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Commit is the moment the new document replaces the old one; before it, the old page is still
  // in use.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* page = static_cast<PageWindow*>(self);
  if (page->bridge_.connection() != 0) {
    shell_log(fmt::format("New page: agent connection {} closed", page->bridge_.connection()));
  }
  page->disconnect();
}

void PageWindow::disconnect() {
  // Zero means no connection, so a repeated call returns without reaching the agent.
  const std::uint32_t connection = bridge_.connection();
  if (connection == 0) return;
  bkagent_remove_connection(connection);
  // The page's bridge forgets it too, so nothing more goes out on it.
  bridge_.handle(nlohmann::json{{"msg", 5}});
}

}  // namespace bk::shell
