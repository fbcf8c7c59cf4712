// The preamble every head command shares, as an adapter: the head named by "sim"
// (MissingParameters without it; an "unknown error" with its reason when there is no
// such head), looked up once no search in flight can change it, then the rest of the
// command on that head's worker, in order with the head's other operations and frames;
// for commands that need it, a head in the ready state there (an "unknown error" with
// its reason otherwise).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "process/command_table.h"

namespace bk {

class SimulatorConfiguration;
class SimulatorManager;

using HeadHandler = std::function<CommandResult(CommandContext&, SimulatorConfiguration&)>;

// Any head the manager knows.
CommandHandler with_head(SimulatorManager& heads, HeadHandler handler);
// A head in the ready state; not_ready_name names the command in the log line.
CommandHandler with_ready_head(SimulatorManager& heads, std::string not_ready_name,
                               HeadHandler handler);
// A head that is being programmed (firmware or calibration written): a second such
// command is refused at once with the reason, not queued behind the first.
CommandHandler with_head_to_program(SimulatorManager& heads, HeadHandler handler);
// The rest of a command, on the head's worker; its result there is the command's outcome.
[[nodiscard]] CommandResult hand_to_head(SimulatorConfiguration& head, CommandContext& context,
                                         HeadHandler handler);

// A head handler that calls a member function of an area.
template <class Area>
HeadHandler head_member(Area* area,
                        CommandResult (Area::*method)(CommandContext&, SimulatorConfiguration&)) {
  return [area, method](CommandContext& context, SimulatorConfiguration& head) {
    return (area->*method)(context, head);
  };
}

}  // namespace bk
