/*
 * Reads the access setting strictly: just the exact text "full" lifts the limits, so "Full" or
 * true stays Ui.
 */
#include "common/lan_access.h"

namespace bk {

LanAccess lan_access_from(const nlohmann::json& config) {
  if (!config.is_object()) return LanAccess::Ui;
  const auto setting = config.find("lan_access");
  return setting != config.end() && setting->is_string() && *setting == "full" ? LanAccess::Full
                                                                               : LanAccess::Ui;
}

}  // namespace bk
