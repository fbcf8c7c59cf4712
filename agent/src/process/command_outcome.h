// The final message of a command that did not end Done: an "agenterror" to its sender
// with the specified "msg" and "command" and, when known, a "reason". Used by the event
// loop for handlers that end at once and by device workers for work that ends later.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "process/command_status.h"
#include "process/server_link.h"

namespace bk {

using json = nlohmann::json;

// The agenterror for a status other than Done, or null for Done.
[[nodiscard]] json agent_error_reply(const json& params, CommandStatus status,
                                     const std::string& reason);

// Logs the outcome and answers the sender unless it is Done.
void report_outcome(const ServerLink& server, std::uint32_t source, const json& params,
                    const CommandResult& result);

}  // namespace bk
