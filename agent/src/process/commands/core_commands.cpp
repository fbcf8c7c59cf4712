// Commands of the event loop itself.
#include "process/event_loop.h"

namespace bk {

// Only a command that arrived as a client message is answered.
CommandResult EventLoop::send_info(CommandContext& context) {
  if (!context.from_client()) return CommandStatus::NotImplemented;
  if (!context.reply({{"response", "info!!"}})) return CommandStatus::Failed;
  return CommandStatus::Done;
}

// Only sets the flag; the handler itself stops nothing and returns normally.
CommandResult EventLoop::shutdown_command(CommandContext&) {
  shutdown_ = true;
  return CommandStatus::Done;
}

}  // namespace bk
