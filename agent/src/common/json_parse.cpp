/*
 * Turns the JSON library's parse exceptions into an error value that callers can test.
 */
#include "common/json_parse.h"

namespace bk {

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace bk
