// What the main and the projection window share: a GTK window holding one web view whose
// page talks to the agent through its own bridge.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "agent_bridge.h"
#include "glib_ticker.h"
#include "host_agent_link.h"
#include "pulse_microphone.h"
#include "web_page.h"

namespace bk::shell {

class PageWindow {
 public:
  // window takes view as its only child; the bridge connects as host.
  PageWindow(GtkWindow* window, WebKitWebView* view, std::string host);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  AgentBridge& bridge() { return bridge_; }
  void* token() const { return token_; }

  // Evaluates a script whose failure only needs a log line.
  void evaluate(const std::string& script);
  // Removes the page's agent connection, once.
  void disconnect();

 private:
  // A new document in the view: the old page's connection goes with it, so that the new
  // page's connect gets a connection (and a hello) of its own.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  GtkWindow* window_;
  WebKitWebView* view_;
  WebPage page_;
  HostAgentLink link_;
  PulseMicrophone microphone_;
  GlibTicker ticker_;
  AgentBridge bridge_;
  void* token_ = nullptr;
};

}  // namespace bk::shell
