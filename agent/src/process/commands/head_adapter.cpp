#include "process/commands/head_adapter.h"

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/after_search.h"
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
    return once_head_settled(heads, context, *sim, [&heads, serial = *sim, name, handler](CommandContext& settled) {
      SimulatorConfiguration* head = heads.find(serial);
      if (head == nullptr) {
        log::debug(kModule, "Simulator not found: {}", serial);
        return failed(head_not_listed(serial));
      }
      return hand_to_head(*head, settled,
                          [name, handler](CommandContext& own, SimulatorConfiguration& ready) {
                            // Decided here, after what the head ran before (a connect).
                            if (!name.empty() && ready.state != sim_state::kReady) {
                              log::debug(kModule, "{} - simulator not ready", name);
                              return failed(head_not_ready(ready.serial(), ready.state));
                            }
                            return handler(own, ready);
                          });
    });
  };
}

// Held by the work while it is queued or runs; the head is free again once the work has
// its outcome (the flow's own last progress releases it before it is sent, so that a
// retry is taken), or when work that never ran goes.
class ProgrammingClaim {
 public:
  ProgrammingClaim(SimulatorConfiguration& head, std::uint64_t claim) : head_(head), claim_(claim) {}
  ~ProgrammingClaim() { release(); }
  ProgrammingClaim(const ProgrammingClaim&) = delete;
  ProgrammingClaim& operator=(const ProgrammingClaim&) = delete;

  void release() { head_.end_programming(claim_); }

 private:
  SimulatorConfiguration& head_;
  std::uint64_t claim_;
};

}  // namespace

CommandHandler with_head_to_program(SimulatorManager& heads, HeadHandler handler) {
  return [&heads, handler = std::move(handler)](CommandContext& context) -> CommandResult {
    const auto sim = json_helper::get_str_opt(context.params(), "sim");
    if (!sim) return CommandStatus::MissingParameters;
    return once_head_settled(heads, context, *sim, [&heads, serial = *sim, handler](CommandContext& settled) {
      SimulatorConfiguration* head = heads.find(serial);
      if (head == nullptr) return failed(head_not_listed(serial));
      const auto claimed = head->begin_programming();
      if (!claimed) {
        log::debug(kModule, "{} is being programmed", serial);
        return failed(head_being_programmed(serial));
      }
      auto claim = std::make_shared<ProgrammingClaim>(*head, *claimed);
      return hand_to_head(*head, settled, [handler, claim](CommandContext& own, SimulatorConfiguration& h) {
        auto outcome = handler(own, h);
        claim->release();
        return outcome;
      });
    });
  };
}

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
