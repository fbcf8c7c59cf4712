// Commands about client connections and the servers: "clients", "tx", "close",
// "goodbye", "servers", "diag", and "agents" (other agents on the local networks).
#pragma once

#include <cstdint>
#include <functional>

#include "process/command_table.h"

namespace bk {

class ConnectionCommands {
 public:
  // connection_closed: the event loop's bookkeeping for a connection that says goodbye.
  explicit ConnectionCommands(std::function<void(std::uint32_t)> connection_closed)
      : connection_closed_(std::move(connection_closed)) {}
  void register_into(CommandTable& table);

 private:
  CommandResult get_client_list(CommandContext& context);
  CommandResult send_to_client(CommandContext& context);
  CommandResult close_client(CommandContext& context);
  CommandResult close_self(CommandContext& context);
  CommandResult control_servers(CommandContext& context);
  CommandResult probe_agents(CommandContext& context);
  CommandResult request_diagnostics(CommandContext& context);

  std::function<void(std::uint32_t)> connection_closed_;
};

}  // namespace bk
