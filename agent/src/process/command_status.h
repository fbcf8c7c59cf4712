// How a command handler ended; the event loop turns everything but Done into an
// "agenterror" reply to the sender.
#pragma once

#include <cstdint>
#include <optional>

namespace bk {

enum class CommandStatus : std::uint8_t {
  Done,
  NotImplemented,     // answered as for an unknown command
  MissingParameters,  // a required parameter is absent
  InvalidParameter,   // a parameter has the wrong type or value
  Failed,             // anything else went wrong
};

// Handlers that answer (or stay silent) on their own return no status.
using CommandResult = std::optional<CommandStatus>;

}  // namespace bk
