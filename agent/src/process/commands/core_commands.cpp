// Commands of the event loop itself.
#include "process/event_loop.h"

namespace bk {

CommandResult EventLoop::send_info(const Event& event, const json&) {
  if (!std::holds_alternative<ClientMessage>(event.message)) return CommandStatus::NotImplemented;
  if (!reply(event.source(), {{"response", "info!!"}})) return CommandStatus::Failed;
  return CommandStatus::Done;
}

CommandResult EventLoop::shutdown_command(const Event&, const json&) {
  shutdown_ = true;
  return CommandStatus::Done;
}

}  // namespace bk
