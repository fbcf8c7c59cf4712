// The answer to the page's save-file request, as the JSON text handed to the page.
#pragma once

#include <string>
#include <variant>

namespace bk::shell {

struct SaveChosen {
  std::string uri;  // the chosen file as a URI ("file:///…", percent-encoded)
};
struct SaveCancelled {};
struct SaveFailed {};  // neither a choice nor a cancel: the page hears nothing
using SaveOutcome = std::variant<SaveChosen, SaveCancelled, SaveFailed>;

// {"path":…,"response":reply} or {"cancel":true,"response":reply}, built by the JSON
// writer so that any path or reply name stays one string; empty for SaveFailed. The path
// is the URI without "file://", percent-encoding kept.
std::string save_reply(const std::string& reply, const SaveOutcome& outcome);

}  // namespace bk::shell
