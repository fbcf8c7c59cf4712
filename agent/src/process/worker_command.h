// Hands the rest of a command to a device worker. The work runs there on the command's
// own copy and its result is the command's one outcome; the event loop returns to its
// channel at once. Work that a stopping worker will not start is answered
// "the agent is stopping".
#pragma once

#include <functional>
#include <stop_token>

#include "common/device_worker.h"
#include "process/command_context.h"
#include "process/command_status.h"

namespace bk {

using WorkerHandler = std::function<CommandResult(CommandContext&, std::stop_token)>;

// Returns no status: the outcome comes from the worker.
[[nodiscard]] CommandResult hand_to(DeviceWorker& worker, CommandContext& context,
                                    WorkerHandler work);

inline constexpr const char* kAgentStopping = "the agent is stopping";

}  // namespace bk
