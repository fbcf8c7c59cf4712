// The web origins besides the agent's own pages that config.json (in the data folder)
// lets use the agent: {"allowed_origins": ["http://example.test:8080"]}.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk {

// The strings of config's "allowed_origins" array; other entries are logged and skipped.
[[nodiscard]] std::vector<std::string> allowed_origins_from(const nlohmann::json& config);

}  // namespace bk
