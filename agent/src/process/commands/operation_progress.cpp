#include "process/commands/operation_progress.h"

#include "process/commands/head_reasons.h"

namespace bk {

OperationProgress::OperationProgress(const CommandContext& context)
    : reporter_([server = context.server(), id = context.sender(), completed = completed_](json value) {
        if (value.value("complete", false)) *completed = true;
        (void)server.reply(id, std::move(value));
      }) {}

CommandResult OperationProgress::finish(const SimulatorResult<>& result, std::string_view serial) const {
  if (result) return CommandStatus::Done;
  // The failure kind's number; ProgressReporter::failed never sends 0.
  if (!*completed_) reporter_.failed(static_cast<std::uint32_t>(result.error().kind()));
  return failed(head_failure(serial, result.error()));
}

}  // namespace bk
