// CommandContext: what one command handler gets for one call: the command and who sent
// it, the ways to answer (the sender, one client, every client, the server) and where to
// report progress while the handler keeps the loop busy.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "common/event.h"
#include "common/message.h"
#include "process/server_link.h"

namespace bk {

class UnfinishedCommands;

class CommandContext {
 public:
  CommandContext(const Event& event, const json& params, const ServerLink& server,
                 const EventSender& events, const EventSender& progress,
                 std::shared_ptr<UnfinishedCommands> unfinished = nullptr)
      : event_(event),
        params_(params),
        server_(server),
        events_(events),
        progress_(progress),
        unfinished_(std::move(unfinished)) {}

  const Event& event() const { return event_; }
  const json& params() const { return params_; }
  // The connection the command came from (0 when it came from the agent itself).
  std::uint32_t sender() const { return event_.source(); }
  bool from_client() const { return std::holds_alternative<ClientMessage>(event_.message); }

  bool reply(json value) const { return server_.reply(sender(), std::move(value)); }
  bool reply_to(std::uint32_t id, json value) const { return server_.reply(id, std::move(value)); }
  bool broadcast(json value) const { return server_.broadcast(std::move(value)); }
  bool respond(Message message) const { return server_.respond(std::move(message)); }
  const ServerLink& server() const { return server_; }

  // The event loop's own channel, for work that answers later (web requests, searches).
  const EventSender& events() const { return events_; }
  // Forward events sent here reach their client while the handler still runs.
  const EventSender& progress() const { return progress_; }
  // The parameters for a worker to keep: moved out when the loop lets them go (a large
  // report is neither copied nor freed on the loop's thread), copied otherwise. The
  // loop reads them no more once a handler handed its command on.
  json release_params() {
    if (releasable_ != &params_) return params_;
    releasable_ = nullptr;
    return std::move(const_cast<json&>(params_));
  }
  void allow_release(const json* params) { releasable_ = params; }

  // The commands of each connection still running on a worker (none in some tests).
  const std::shared_ptr<UnfinishedCommands>& unfinished() const { return unfinished_; }

 private:
  const Event& event_;
  const json& params_;
  const ServerLink& server_;
  const EventSender& events_;
  const EventSender& progress_;
  std::shared_ptr<UnfinishedCommands> unfinished_;
  const json* releasable_ = nullptr;
};

}  // namespace bk
