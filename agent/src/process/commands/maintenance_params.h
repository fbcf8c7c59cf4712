// What the maintenance commands take from their parameters: byte lists and where their
// progress goes.
#pragma once

#include <nlohmann/json.hpp>

#include "process/command_context.h"
#include "simulator/frames.h"
#include "simulator/progress.h"

namespace bk {

// The numeric elements of a list, each as its low 8 bits; other elements are skipped.
Bytes bytes_of(const nlohmann::json& list);

// Progress for the client that sent the command, through the loop's progress channel.
// Progress goes to the requester straight from the thread the operation runs on.
inline ProgressReporter progress_of(const CommandContext& context) {
  return ProgressReporter([server = context.server(), id = context.sender()](json value) {
    (void)server.reply(id, std::move(value));
  });
}

}  // namespace bk
