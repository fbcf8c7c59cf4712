// The HTTP road of WiFi provisioning: a head that runs its own access point offers a
// provisioning service at a fixed address; the agent opens a security-0 session with it
// and reads its capabilities. Every call blocks its caller, within fixed bounds, so a
// service that never answers cannot hold the event loop for ever.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk::provision {

using json = nlohmann::json;

// The service's address on the head's access point.
inline constexpr std::string_view kServiceAddress = "http://192.168.4.1";

// What one POST gave: the body, none when no body came, or why the exchange failed
// ("connect", "timeout" or the transfer's own description).
using PostResult = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

// POSTs body to the service's path (e.g. "/prov-session") as a form body accepting plain
// text; the protobuf bytes are the body itself, without a length prefix.
[[nodiscard]] PostResult http_post(std::string_view path, std::span<const std::uint8_t> body,
                                   std::stop_token stop = {});

// Opens a security-0 session, then reads the capabilities:
// {"start":"ok","cap": capability JSON or null} once the session request got a SessionData
// answer, otherwise {"start":"error","error": reason,"cap":null}.
// A stop request ends the waits early.
[[nodiscard]] json start(std::stop_token stop = {});

}  // namespace bk::provision
