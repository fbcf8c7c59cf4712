// Finding other agents on the local networks.
#include "process/event_loop.h"
#include "server/discovery.h"

namespace bk {

CommandResult EventLoop::probe_agents(const Event&, const json& params) {
  // Answers arrive later as AgentDiscovered events and are broadcast as "agent".
  discovery::probe_agents(params);
  return std::nullopt;
}

}  // namespace bk
