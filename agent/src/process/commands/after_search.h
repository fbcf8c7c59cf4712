// The rest of a command that waits for a head search. The command travels as a
// PendingCommand; its rest runs on the loop's thread once the search it waits for is in
// the head table, and its result there is the command's one outcome; a search that the
// agent's stop ended answers "the agent is stopping".
#pragma once

#include <functional>
#include <string>

#include "process/command_table.h"
#include "simulator/head_searches.h"

namespace bk {

class SimulatorManager;

// Starts or joins a search and hands it the continuation.
using SearchWait = std::function<void(AfterSearch)>;

[[nodiscard]] CommandResult after_search(CommandContext& context, const SearchWait& wait,
                                         CommandHandler rest);

// A command naming the head serial runs now or, while a search in flight may rename,
// replace or remove that head, once the searches handed over so far are merged: a head's
// commands meet the table as the searches sent before them leave it.
[[nodiscard]] CommandResult once_head_settled(SimulatorManager& heads, CommandContext& context,
                                              const std::string& serial, CommandHandler rest);

}  // namespace bk
