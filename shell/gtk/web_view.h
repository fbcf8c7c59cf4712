// Web views for the shell's windows: script-message handlers by name, and script values
// turned into JSON for the core.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace bk::shell {

using ScriptMessageHandler = std::function<void(JSCValue* body)>;

struct NamedHandler {
  const char* name;
  ScriptMessageHandler handler;
};

// A web view whose pages can post to window.webkit.messageHandlers.{name}; the handlers
// live as long as the view.
WebKitWebView* create_web_view(std::initializer_list<NamedHandler> handlers);

// The value as JSON (strings, numbers, objects…); none for values JSON cannot hold.
std::optional<nlohmann::json> script_value_as_json(JSCValue* value);

// Loads url with the default cache policy (WebKitGTK sets no per-request time-out).
void load_url(WebKitWebView* view, const std::string& url);

// Shows html of the shell's own, from no server (its address is about:blank).
void load_html(WebKitWebView* view, const std::string& html);

}  // namespace bk::shell
