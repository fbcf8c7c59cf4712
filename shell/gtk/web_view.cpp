#include "web_view.h"

#include <memory>
#include <vector>

namespace bk::shell {

namespace {

struct HandlerData {
  ScriptMessageHandler handler;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The value is borrowed from result, so it is not released here.
  static_cast<HandlerData*>(data)->handler(webkit_javascript_result_get_js_value(result));
}

void free_handler(gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }

}  // namespace

WebKitWebView* create_web_view(std::initializer_list<NamedHandler> handlers) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const NamedHandler& named : handlers) {
    // The signal's detail selects the handler: "agentConnection" gives
    // "script-message-received::agentConnection". Connecting before registering means no message
    // can arrive unheard.
    const std::string signal = std::string("script-message-received::") + named.name;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_script_message),
                          new HandlerData{named.handler}, free_handler, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler(content, named.name);
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds it
  return view;
}

std::optional<nlohmann::json> script_value_as_json(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value)) return std::nullopt;
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return std::nullopt;
  // With exceptions turned off, bad text gives a discarded value, which is returned as none.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void load_url(WebKitWebView* view, const std::string& url) {
  webkit_web_view_load_uri(view, url.c_str());
}

void load_html(WebKitWebView* view, const std::string& html) {
  webkit_web_view_load_html(view, html.c_str(), "about:blank");
}

}  // namespace bk::shell
