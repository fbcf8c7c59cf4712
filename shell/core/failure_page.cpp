/*
 * Builds one self-contained HTML page from a failure's title, facts and actions. The failure's
 * texts pass through escaped before they enter the markup; the style, script and action names go
 * in as they are. A click or key press posts the name kept in a button's data-action attribute,
 * and the script stands last in the body because it looks for the buttons as soon as it runs.
 */
#include "failure_page.h"

#include <fmt/format.h>

namespace bk::shell {

namespace {

std::string escaped(std::string_view text) {
  // One pass over the input, so the ampersand of an inserted entity is not escaped again: "a<b"
  // becomes "a&lt;b".
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

struct ActionText {
  const char* name;   // posted to the shell
  // First letters must differ between actions, or one key press posts several.
  const char* label;  // the button's text; its first letter is the button's key
};

ActionText action_text(FailureAction action) {
  switch (action) {
    case FailureAction::Quit: return {"quit", "Quit"};
    case FailureAction::Retry: return {"retry", "Retry"};
    case FailureAction::UseRunningAgent: return {"use-agent", "Use the running agent"};
  }
  // Reached only by a value outside the enumerators.
  return {"quit", "Quit"};
}

constexpr std::string_view kStyle =
    "body{background:#333;color:#eee;font:18px sans-serif;margin:48px;max-width:52em}"
    "h1{font-size:28px;font-weight:normal}p{line-height:1.5}"
    "button{font:inherit;margin:12px 12px 0 0;padding:8px 20px}";

// Buttons and their first letters post the action; the shown text goes to the shell's log.
constexpr std::string_view kScript =
    "const post=a=>window.webkit.messageHandlers.shellPage.postMessage(a);"
    "for(const b of document.querySelectorAll('button')){b.onclick=()=>post(b.dataset.action);}"
    "document.addEventListener('keydown',e=>{for(const b of document.querySelectorAll('button')){"
    "if(b.textContent[0].toLowerCase()===e.key.toLowerCase()){post(b.dataset.action);}}});"
    "post('shown:'+document.body.innerText.replace(/\\s*\\n\\s*/g,' | '));";

}  // namespace

std::string failure_page_html(const ShellFailure& failure) {
  std::string body = fmt::format("<h1>{}</h1>", escaped(failure.title));
  for (const auto& fact : failure.facts) body += fmt::format("<p>{}</p>", escaped(fact));
  body += "<p>";
  for (const FailureAction action : failure.actions) {
    const ActionText text = action_text(action);
    // The underlined part is one byte, so a label must begin with an ASCII character.
    body += fmt::format("<button data-action=\"{}\"><u>{}</u>{}</button>", text.name,
                        escaped(std::string_view(text.label).substr(0, 1)), escaped(std::string_view(text.label).substr(1)));
  }
  body += "</p>";
  // Style and script are arguments, not part of the format string, so their braces stay literal.
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{}</title><style>{}</style>"
      "</head><body>{}<script>{}</script></body></html>",
      escaped(failure.title), kStyle, body, kScript);
}

}  // namespace bk::shell
