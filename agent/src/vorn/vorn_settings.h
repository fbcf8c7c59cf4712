// The Vorn's secrets, from config.json: the password of the device's own access point
// (the factory value by default) and the digest that guards erasing its calibration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/firmware_frames.h"

namespace bk::vorn {

struct VornSettings {
  // The password the devices ship with; config.json "vorn_ap_password" replaces it.
  static constexpr std::string_view kFactoryApPassword = "Kt4vQm9rXw2Lp7";

  std::string ap_password{kFactoryApPassword};
  // config.json "vorn_erase_digest" (40 hex digits); without it erasing is refused.
  std::optional<Sha1Digest> erase_digest;
};

// The settings of a parsed config.json (any JSON; missing or malformed entries keep
// their defaults, with a log line for a malformed one).
VornSettings vorn_settings_from(const std::optional<nlohmann::json>& config);

// True when the SHA-1 of code equals the digest; compared in constant time.
bool erase_code_matches(std::string_view code, const Sha1Digest& digest);

}  // namespace bk::vorn
