#include "process/worker_command.h"

#include <memory>

#include "process/pending_command.h"

namespace bk {

CommandResult hand_to(DeviceWorker& worker, CommandContext& context, WorkerHandler work) {
  auto pending = std::make_shared<PendingCommand>(context);
  const bool queued = worker.post([pending, work = std::move(work)](std::stop_token stop) {
    if (stop.stop_requested()) {
      pending->finish(failed(kAgentStopping));
      return;
    }
    CommandContext own = pending->context();
    pending->finish(work(own, stop));
  });
  if (!queued) pending->finish(failed(kAgentStopping));
  return std::nullopt;
}

}  // namespace bk
