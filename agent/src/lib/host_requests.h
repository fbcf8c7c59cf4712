// Requests that arrive through the host interface and need more than a post: external
// commands from the operating system and binary uploads from a page's bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bk {

// The value an external command broadcasts (absent when the parameter text is not valid
// UTF-8, in which case nothing is posted).
std::optional<nlohmann::json> external_command_value(const char* name, const char* format,
                                                     const char* param);
// Builds the value and posts it for the event loop to broadcast.
void post_external_command(const char* name, const char* format, const char* param);

// Parses a host connection's command and posts it as that connection's client message.
void post_client_request(std::uint32_t connection_id, std::string_view text);

// Handles "savebin:{name}:{payload}": stores payload as the binary object name of the
// running agent and answers the connection. Other kinds, malformed headers and uploads
// before start are ignored.
void save_uploaded_binary(std::uint32_t connection_id, std::span<const std::uint8_t> data);

}  // namespace bk
