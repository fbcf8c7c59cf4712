// What clients on other machines may do. The agent listens on every interface, since
// tablets and other agents on the local network drive it; config.json "lan_access" says
// how far they may go: "full" (everything), or "ui" (the default: everything a user
// interface needs, but no reading or writing of files outside the agent's own folders, no
// starting of programs and no reprogramming of devices). Loopback clients, the host's own
// connections and the desktop shell are never limited.
#pragma once

#include <nlohmann/json.hpp>

namespace bk {

enum class LanAccess : bool { Ui, Full };

// The setting of a config.json value (any JSON; a missing or unknown value gives Ui).
[[nodiscard]] LanAccess lan_access_from(const nlohmann::json& config);

// The reply text of a refused command.
inline constexpr const char* kLanAccessRefusal =
    "refused: connections from other machines may not do this while config.json "
    "\"lan_access\" is \"ui\"";

}  // namespace bk
