#include "process/commands/operation_progress.h"

#include "process/commands/head_reasons.h"
#include "simulator/configuration.h"

namespace bk {

namespace {

ProgressReporter reporter_for(const CommandContext& context, std::shared_ptr<bool> completed,
                              std::function<void()> before_complete) {
  return ProgressReporter([server = context.server(), id = context.sender(), completed = std::move(completed),
                           before_complete = std::move(before_complete)](json value) {
    if (value.value("complete", false)) {
      *completed = true;
      if (before_complete) before_complete();
    }
    (void)server.reply(id, std::move(value));
  });
}

}  // namespace

OperationProgress::OperationProgress(const CommandContext& context)
    : reporter_(reporter_for(context, completed_, {})) {}

OperationProgress::OperationProgress(const CommandContext& context, SimulatorConfiguration& programmed)
    : reporter_(reporter_for(context, completed_, [&programmed, claim = programmed.programming_claim()] {
        programmed.end_programming(claim);
      })) {}

CommandResult OperationProgress::finish(const SimulatorResult<>& result, std::string_view serial) const {
  if (result) return CommandStatus::Done;
  // The failure kind's number; ProgressReporter::failed never sends 0.
  if (!*completed_) reporter_.failed(static_cast<std::uint32_t>(result.error().kind()));
  return failed(head_failure(serial, result.error()));
}

}  // namespace bk
