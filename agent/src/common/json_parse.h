// Parsing outside text as JSON without exceptions leaking: the value, or the parser's
// error message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bk {

std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

}  // namespace bk
