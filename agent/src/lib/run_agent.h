// run_agent: the composition root. Builds one agent from its options (the data folder and
// its log, the servers, the event loop with its command areas) and runs it on the calling
// thread until it is closed. bkagent_start_servers and the bkagent program call it.
#pragma once

#include <cstdint>
#include <functional>

#include "process/agent_options.h"

namespace bk {

// Start results besides 0 (the event loop ended normally): bkagent.h's BKAGENT_ERROR_*.
inline constexpr std::int32_t kAgentHttpFailed = 1;
inline constexpr std::int32_t kAgentWebSocketFailed = 2;
inline constexpr std::int32_t kAgentAlreadyStarted = 3;

// Called once the servers are up: a JSON text valid only during the call.
using AgentReady = std::function<void(const char* json)>;

// Reads the data folder's config.json into the options first. One agent runs at a time
// in a process (the host functions reach it through one hook); a second call while one
// runs, or after, returns kAgentAlreadyStarted.
[[nodiscard]] std::int32_t run_agent(AgentOptions options, const AgentReady& ready);

}  // namespace bk
