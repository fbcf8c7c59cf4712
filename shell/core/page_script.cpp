/*
 * Builds script texts by plain concatenation and formatting. receive_script inserts its message as
 * it stands, so agent text has to go through escape_for_page first. The frame scripts write
 * numbers with {:g}, which prints 800.0 as 800.
 */
#include "page_script.h"

#include <fmt/format.h>

namespace bk::shell {

namespace {

bool is_space_or_break(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string escape_for_page(std::string_view message) {
  while (!message.empty() && is_space_or_break(message.front())) message.remove_prefix(1);
  while (!message.empty() && is_space_or_break(message.back())) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size() + 16);
  for (const char c : message) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\\n"; break;
      case '\'': out += "\\\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

std::string receive_script(std::string_view message) {
  std::string script = "bk.local.agent.receive('";
  script += message;
  script += "')";
  return script;
}

std::string frame_script(const PageRect& frame) {
  // Doubled braces come out as single ones, giving {x:…}.
  return fmt::format("window.frame.wkwebview_promise.resolve({{x:{:g},y:{:g},width:{:g},height:{:g}}})",
                     frame.x, frame.y, frame.width, frame.height);
}

std::string client_window_script(const PageRect& frame) {
  return fmt::format("window._screenX={:g}; window._screenY={:g};", frame.x, frame.y);
}

std::string projection_screen_script(const PageRect& frame) {
  return fmt::format("bk.projection.setScreen({:g},{:g},{:g},{:g})", frame.x, frame.y,
                     frame.width, frame.height);
}

}  // namespace bk::shell
