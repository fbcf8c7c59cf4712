// run_agent: the composition root. Builds one agent from its options (the data folder and
// its log, the servers, the event loop with its command areas) and runs it on the calling
// thread until it is closed. bkagent_start_servers and the bkagent program call it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "process/agent_options.h"
#include "server/server.h"

namespace bk {

// Start results besides 0 (the event loop ended normally): bkagent.h's BKAGENT_ERROR_*.
inline constexpr std::int32_t kAgentHttpFailed = 1;
inline constexpr std::int32_t kAgentWebSocketFailed = 2;
inline constexpr std::int32_t kAgentAlreadyStarted = 3;
// Another process holds the data folder; nothing in it was touched.
inline constexpr std::int32_t kAgentDataFolderInUse = 4;
// The data folder cannot be created or written (only with refuse_unusable_data).
inline constexpr std::int32_t kAgentDataFolderUnusable = 5;

// How a start went, for the one call of the ready callback.
struct AgentStart {
  // The text for the host's ready callback, valid only during the call:
  // {"response":"init","status":"ready"}, or "in use" with "reason" and "pid".
  const char* json;
  // False when the agent does not run (the folder is in use).
  bool ready;
  // The listeners the flags asked for, each listening or with its reason.
  std::span<const ListenerReport> listeners;
};

// Called once the servers are up, or once when the data folder is in use.
using AgentReady = std::function<void(const AgentStart& start)>;

// Locks the data folder first (FolderLock) and only then truncates its log and reads its
// config.json into the options. One agent runs at a time
// in a process (the host functions reach it through one hook); a second call while one
// runs, or after, returns kAgentAlreadyStarted.
// A data folder that cannot be created or written is reported and the agent runs on
// without its log, as hosts expect; with refuse_unusable_data it does not start.
[[nodiscard]] std::int32_t run_agent(AgentOptions options, const AgentReady& ready,
                                     bool refuse_unusable_data = false);

}  // namespace bk
