// Commands about client connections and the servers.
#include "process/commands/connection_commands.h"

#include "common/json_helper.h"
#include "platform/log.h"
#include "server/discovery.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::commands::connections";
}  // namespace

// The list goes to every client, not just the one that asked, and no status follows it.
CommandResult ConnectionCommands::get_client_list(CommandContext& context) {
  context.broadcast({{"response", "clients"}, {"connections", context.server().connection_list()}});
  return std::nullopt;
}

// Relays a message from one client to another. From connection 3, {"cmd":"tx","to":7,"text":"hi"}
// reaches connection 7 as {"response":"msg","from":3,"text":"hi"}; other fields pass through
// unchanged.
CommandResult ConnectionCommands::send_to_client(CommandContext& context) {
  const json& params = context.params();
  const auto to = json_helper::get_u32_opt(params, "to");
  if (!to) return CommandStatus::MissingParameters;
  json relayed = params;
  relayed["response"] = "msg";
  // Set after the copy, so a "from" supplied by the client is overwritten with the real connection
  // number.
  relayed["from"] = context.sender();
  relayed.erase("cmd");
  relayed.erase("to");
  context.reply_to(*to, std::move(relayed));
  return CommandStatus::Done;
}

CommandResult ConnectionCommands::close_client(CommandContext& context) {
  const json& params = context.params();
  const auto connection = json_helper::get_u32_opt(params, "connection");
  if (!connection) return CommandStatus::MissingParameters;
  // A JSON string, not an object: the shell closes that connection's window on it.
  context.reply_to(*connection, json("!close"));
  return CommandStatus::Done;
}

// The loop's bookkeeping runs first, while the connection is still open, and the close comes last.
// No status is returned, as the connection that would get it has just been closed.
CommandResult ConnectionCommands::close_self(CommandContext& context) {
  const std::uint32_t sender = context.sender();
  log::debug(kModule, "Connection closed: {}", sender);
  connection_closed_(sender);
  context.server().close_connection(sender);
  return std::nullopt;
}

// The sender's number travels with the parameters in the message to the server side; this handler
// gives no status of its own.
CommandResult ConnectionCommands::control_servers(CommandContext& context) {
  const json& params = context.params();
  context.respond(Message::control_servers(context.sender(), params));
  return std::nullopt;
}

CommandResult ConnectionCommands::probe_agents(CommandContext& context) {
  // Answers arrive later as AgentDiscovered events and are broadcast as "agent".
  discovery::probe_agents(context.params());
  return std::nullopt;
}

// The only result here is whether the message could be handed over; false becomes Failed and so an
// error reply.
CommandResult ConnectionCommands::request_diagnostics(CommandContext& context) {
  return context.respond(Message::request_diagnostics()) ? CommandStatus::Done : CommandStatus::Failed;
}

// The handlers keep a bare pointer to this object, so it must outlive the table's use of them.
void ConnectionCommands::register_into(CommandTable& table) {
  using Self = ConnectionCommands;
  table.add("clients", CommandTable::member(this, &Self::get_client_list));
  table.add("tx", CommandTable::member(this, &Self::send_to_client));
  table.add("close", CommandTable::member(this, &Self::close_client));
  table.add("goodbye", CommandTable::member(this, &Self::close_self));
  table.add("servers", CommandTable::member(this, &Self::control_servers));
  table.add("diag", CommandTable::member(this, &Self::request_diagnostics));
  table.add("agents", CommandTable::member(this, &Self::probe_agents));
}

}  // namespace bk
