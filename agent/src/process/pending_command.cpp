#include "process/pending_command.h"

#include "process/command_outcome.h"

namespace bk {

PendingCommand::PendingCommand(CommandContext& context)
    : params_(context.release_params()),
      event_(context.event()),
      server_(context.server()),
      events_(context.events()),
      progress_(context.progress()),
      unfinished_(context.unfinished()) {
  if (unfinished_) unfinished_->started(sender());
}

PendingCommand::~PendingCommand() {
  finish(failed("the operation ended without a result"));
  if (unfinished_) unfinished_->ended(sender());
}

CommandContext PendingCommand::context() {
  return CommandContext(event_, params_, server_, events_, progress_, unfinished_);
}

void PendingCommand::finish(const CommandResult& result) {
  if (finished_) return;
  finished_ = true;
  report_outcome(server_, sender(), params_, result);
}

void UnfinishedCommands::started(std::uint32_t connection) {
  std::lock_guard lock(mutex_);
  ++counts_[connection].running;
}

void UnfinishedCommands::ended(std::uint32_t connection) {
  bool post_close = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(connection);
    if (found == counts_.end()) return;
    if (--found->second.running == 0) {
      post_close = found->second.close_waiting;
      counts_.erase(found);
    }
  }
  if (post_close && loop_) {
    (void)loop_->send(Event::internal_message(json{{"id", connection}},
                                              InternalKind::ClientInputEnded));
  }
}

bool UnfinishedCommands::defer_close(std::uint32_t connection) {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(connection);
  if (found == counts_.end()) return false;
  found->second.close_waiting = true;
  return true;
}

}  // namespace bk
