#include "save_reply.h"

#include <nlohmann/json.hpp>

namespace bk::shell {

std::string save_reply(const std::string& reply, const SaveOutcome& outcome) {
  nlohmann::json answer;
  if (const auto* chosen = std::get_if<SaveChosen>(&outcome)) {
    std::string_view path = chosen->uri;
    if (path.starts_with("file://")) path.remove_prefix(7);
    answer = {{"response", reply}, {"path", path}};
  } else if (std::holds_alternative<SaveCancelled>(outcome)) {
    answer = {{"response", reply}, {"cancel", true}};
  } else {
    return {};
  }
  // Replacement characters instead of an exception for a name that is not UTF-8.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bk::shell
