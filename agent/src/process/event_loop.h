// EventLoop: the agent's single point of decision. Every Event arrives on one channel
// and is handled on the thread that calls run(); client commands are looked up by name
// in the command table and their handlers, which the command areas register, run on
// that thread, one at a time. The loop itself keeps dispatch, the hello and connection
// bookkeeping, and runs the areas' lifecycle hooks where a connection closes, the host
// stops the devices or the agent closes. Other threads reach it through a sender from
// clone_tx. It is built from the agent's options and takes no settings afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/memory_return.h"
#include "process/departed_connections.h"
#include "common/channel.h"
#include "common/event.h"
#include "common/lan_access.h"
#include "common/message.h"
#include "process/agent_options.h"
#include "process/command_status.h"
#include "process/command_table.h"
#include "process/server_link.h"

namespace bk {

class SimulatorManager;
class TriggerManager;
struct CommandAreas;
class UnfinishedCommands;

class EventLoop {
 public:
  // The loop receives on events (the agent's event channel, which its servers are handed
  // too) and answers through server; without a server its messages are dropped.
  explicit EventLoop(const AgentOptions& options, ServerLink server = {},
                     EventSender events = Channel<Event>::make());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Every command area registers its handlers.
  void register_commands();
  // Adds or replaces one entry of the command table, listed or not (tests, tools).
  void register_command(std::string name, CommandHandler handler);
  EventSender clone_tx() const { return tx_; }
  // Where long handlers send progress (Forward events) while they keep the loop busy;
  // empty until run() starts.
  EventSender progress_tx() const { return progress_tx_; }

  // Handles events until shutdown.
  void run();
  void process_event(const Event& event);
  void run_command(const Event& event, const std::string& name, const json& params);

  // Sends a message to the server as it is; dropped when there is no server.
  bool respond(Message message) { return server_.respond(std::move(message)); }
  // Sends a value to every client.
  bool broadcast(json value) { return server_.broadcast(std::move(value)); }
  // Sends a value to one client.
  bool reply(std::uint32_t id, json value) { return server_.reply(id, std::move(value)); }

  // What the hello tells a new connection.
  json hello(std::uint32_t connection_id, const json& connections) const;

  // Connection bookkeeping shared by the close events and "goodbye".
  void process_connection_closed(const json& connections, std::uint32_t id);
  void broadcast_client_list(std::optional<std::string_view> marker, const json& connections,
                             std::uint32_t id);

  // The search the host's scan flag asks for before the servers start.
  void search_devices();
  void broadcast_simulator_status();

  bool shutdown_requested() const { return shutdown_; }
  std::uint32_t flags() const { return flags_; }
  const std::string& language() const { return language_; }
  // The trigger list the host interface adds its local triggers to.
  const TriggerStorePtr& trigger_store() const { return trigger_store_; }
  // True when name is in the command table (with or without a handler).
  bool has_command(const std::string& name) const { return table_.contains(name); }

 private:
  void process_client_message(const Event& event, const json& value);
  void process_internal(const InternalMessage& internal);
  void process_agent_discovered(const AgentDiscovered& discovered);
  void process_simulator_state(const json& value);
  void run_hooks(Lifecycle point);
  json v4data() const;
  void progress_loop(ChannelPtr<Event> progress_rx);

  // The loop's own commands (core_commands.cpp).
  CommandResult send_info(CommandContext& context);
  CommandResult shutdown_command(CommandContext& context);

  // First, so that it outlives the areas' hook registrations.
  CommandTable table_;
  const ServerLink server_;
  const EventSender tx_;  // the loop's own channel; run() receives from it
  EventSender progress_tx_;
  // Commands handed to device workers that have not answered yet, per connection.
  std::shared_ptr<UnfinishedCommands> unfinished_;
  // The client command being dispatched by run(), whose parameters a worker may take.
  const json* releasable_ = nullptr;
  const std::string package_;
  const std::string data_text_;
  const std::uint32_t flags_;
  const std::optional<json> config_;
  const LanAccess lan_access_;
  const std::string language_;
  const std::optional<std::string> v4_dir_;
  bool shutdown_ = false;
  bool compute_module_ = false;
  DepartedConnections departed_;
  MemoryReturn memory_return_;
  std::jthread progress_thread_;
  const TriggerStorePtr trigger_store_;
  std::unique_ptr<TriggerManager> triggers_;
  // Its heads' reader threads post to tx_ until they are joined, so it goes before the
  // channel closes; the areas below refer to it and go first.
  std::unique_ptr<SimulatorManager> simulators_;
  std::unique_ptr<CommandAreas> areas_;
};

}  // namespace bk
