#include "process/commands/after_search.h"

#include <memory>

#include "process/pending_command.h"
#include "process/worker_command.h"
#include "simulator/manager.h"

namespace bk {

CommandResult after_search(CommandContext& context, const SearchWait& wait, CommandHandler rest) {
  auto pending = std::make_shared<PendingCommand>(context);
  wait([pending, rest = std::move(rest)](SearchEnd end) {
    if (end == SearchEnd::Stopped) {
      pending->finish(failed(kAgentStopping));
      return;
    }
    CommandContext own = pending->context();
    pending->finish(rest(own));
  });
  return std::nullopt;
}

CommandResult once_head_settled(SimulatorManager& heads, CommandContext& context,
                                const std::string& serial, CommandHandler rest) {
  if (!heads.awaits_search(serial)) return rest(context);
  return after_search(
      context, [&heads](AfterSearch then) { heads.after_searches(std::move(then)); },
      // A search started meanwhile may hold the head at stake again.
      [&heads, serial, rest = std::move(rest)](CommandContext& own) {
        return once_head_settled(heads, own, serial, rest);
      });
}

}  // namespace bk
