#include "process/commands/head_adapter.h"

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/head_reasons.h"
#include "process/worker_command.h"
#include "simulator/manager.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::heads";

CommandHandler adapt(SimulatorManager& heads, std::string not_ready_name, HeadHandler handler) {
  return [&heads, name = std::move(not_ready_name),
          handler = std::move(handler)](CommandContext& context) -> CommandResult {
    const auto sim = json_helper::get_str_opt(context.params(), "sim");
    if (!sim) return CommandStatus::MissingParameters;
    SimulatorConfiguration* head = heads.find(*sim);
    if (head == nullptr) {
      log::debug(kModule, "Simulator not found: {}", *sim);
      return failed(head_not_listed(*sim));
    }
    return hand_to_head(*head, context,
                        [name, handler](CommandContext& own, SimulatorConfiguration& ready) {
                          // Decided here, after what the head ran before (a connect).
                          if (!name.empty() && ready.state != sim_state::kReady) {
                            log::debug(kModule, "{} - simulator not ready", name);
                            return failed(head_not_ready(ready.serial(), ready.state));
                          }
                          return handler(own, ready);
                        });
  };
}

}  // namespace

CommandResult hand_to_head(SimulatorConfiguration& head, CommandContext& context,
                           HeadHandler handler) {
  // The head outlives its worker, so the work may hold it by reference.
  return hand_to(head.worker(), context,
                 [&head, handler = std::move(handler)](CommandContext& own, std::stop_token) {
                   return handler(own, head);
                 });
}

CommandHandler with_head(SimulatorManager& heads, HeadHandler handler) {
  return adapt(heads, {}, std::move(handler));
}

CommandHandler with_ready_head(SimulatorManager& heads, std::string not_ready_name,
                               HeadHandler handler) {
  return adapt(heads, std::move(not_ready_name), std::move(handler));
}

}  // namespace bk
