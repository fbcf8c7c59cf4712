// The ports head searches try beyond the adapters they know ("/dev/…" or "tcp:ADDRESS"),
// named in config.json and on the command line, and whether searches keep to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk {

// The texts of config.json's array member key, in order; other elements are skipped.
[[nodiscard]] std::vector<std::string> configured_ports(const std::optional<nlohmann::json>& config,
                                                        std::string_view key);

// config.json's "extra_ports" followed by the named ones (the command line's).
[[nodiscard]] std::vector<std::string> extra_ports_from(const std::optional<nlohmann::json>& config,
                                                        const std::vector<std::string>& named);

// only (the command line's --only-extra-ports: searches skip the FTDI head and the
// host's USB serial ports, so that no attached head is probed), or config.json's
// "search_only_extra_ports": true.
[[nodiscard]] bool search_only_extra_ports(bool only, const std::optional<nlohmann::json>& config);

}  // namespace bk
