/*
 * Reads the origin list leniently: whatever is missing or malformed yields fewer origins, not an
 * error.
 */
#include "lib/allowed_origins.h"

#include "platform/log.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "lib";
}

std::vector<std::string> allowed_origins_from(const nlohmann::json& config) {
  std::vector<std::string> origins;
  // The host interface passes null when there is no configuration, which ends here as an empty
  // list without a warning.
  if (!config.is_object()) return origins;
  const auto listed = config.find("allowed_origins");
  if (listed == config.end()) return origins;
  if (!listed->is_array()) {
    log::warn(kModule, "config.json: allowed_origins is not an array: {}", *listed);
    return origins;
  }
  for (const auto& origin : *listed) {
    if (origin.is_string()) {
      origins.push_back(origin.get<std::string>());
    } else {
      log::warn(kModule, "config.json: allowed origin {} is not a string", origin);
    }
  }
  return origins;
}


}  // namespace bk
