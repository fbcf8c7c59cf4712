// PendingCommand: a client's command handed on to a device worker. It owns a copy of the
// command and of the ways back to its sender, and ends with exactly one outcome: the
// handler's result, or, when the work is dropped unrun or ends without one, an
// "agenterror" that says so. The connection's count of unfinished commands follows it,
// so a client whose input ended is closed only after its last answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/event.h"
#include "process/command_context.h"
#include "process/command_status.h"
#include "process/server_link.h"

namespace bk {

class UnfinishedCommands;

class PendingCommand {
 public:
  // Takes the command's parameters over where the loop lets them go.
  explicit PendingCommand(CommandContext& context);
  ~PendingCommand();
  PendingCommand(const PendingCommand&) = delete;
  PendingCommand& operator=(const PendingCommand&) = delete;

  // A context over the owned copies, for the handler that runs on the worker.
  CommandContext context();
  const json& params() const { return params_; }
  std::uint32_t sender() const { return event_.source(); }

  // The one final outcome; later calls are ignored.
  void finish(const CommandResult& result);
  bool finished() const { return finished_; }

 private:
  // Before the event: the parameters are taken out of it first where they can be.
  json params_;
  Event event_;
  ServerLink server_;
  EventSender events_;
  EventSender progress_;
  std::shared_ptr<UnfinishedCommands> unfinished_;
  bool finished_ = false;
};

// Per connection, the commands handed to workers that have not ended yet. The event
// loop asks before it closes a client whose input ended; the last command to end posts
// the close again.
class UnfinishedCommands {
 public:
  explicit UnfinishedCommands(EventSender loop) : loop_(std::move(loop)) {}

  void started(std::uint32_t connection);
  void ended(std::uint32_t connection);
  // True when the connection has unfinished commands; its close is then posted again
  // when the last of them ends.
  bool defer_close(std::uint32_t connection);

 private:
  struct Count {
    std::size_t running = 0;
    bool close_waiting = false;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Count> counts_;
  EventSender loop_;
};

}  // namespace bk
