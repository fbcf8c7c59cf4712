// EventLoop: the agent's single point of decision. Every Event arrives on one channel
// and is handled on the thread that calls run(); client commands are looked up by name
// in the command table and their handlers, which the command areas register, run on
// that thread, one at a time. The loop itself keeps dispatch, the hello and connection
// bookkeeping. Other threads reach it through a sender from clone_tx.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/event.h"
#include "common/lan_access.h"
#include "common/message.h"
#include "process/command_status.h"
#include "process/command_table.h"
#include "process/server_link.h"

namespace bk {

class Connections;
class SimulatorManager;
class TriggerManager;
struct CommandAreas;
class UnfinishedCommands;

class EventLoop {
 public:
  EventLoop(std::uint32_t flags, std::string package);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Every command area registers its handlers.
  void register_commands();
  // Adds or replaces one entry of the command table, listed or not (tests, tools).
  void register_command(std::string name, CommandHandler handler);
  // Where messages go: client messages straight to the registry when there is one,
  // everything else through the server's channel.
  void connect_to_server(MessageSender server_tx, std::string base_dir);
  void connect_to_server(MessageSender server_tx, std::shared_ptr<Connections> registry,
                         std::string base_dir);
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

  void set_language(std::optional<std::string> language);
  void set_v4dir(std::optional<std::string> dir);

  // What the hello tells a new connection.
  json hello(std::uint32_t connection_id, const json& connections) const;

  // Connection bookkeeping shared by the close events and "goodbye".
  void process_connection_closed(const json& connections, std::uint32_t id);
  void broadcast_client_list(std::optional<std::string_view> marker, const json& connections,
                             std::uint32_t id);

  // A head search as at start-up (the host's scan flag).
  void scan_for_heads();
  void broadcast_simulator_status();

  bool shutdown_requested() const { return shutdown_; }
  std::uint32_t flags() const { return flags_; }
  const std::string& language() const { return language_; }
  const std::string& base_dir() const { return base_dir_; }
  const std::optional<json>& config() const { return config_; }
  // True when name is in the command table (with or without a handler).
  bool has_command(const std::string& name) const { return table_.contains(name); }

 private:
  void process_client_message(const Event& event, const json& value);
  void process_internal(const InternalMessage& internal);
  void process_agent_discovered(const AgentDiscovered& discovered);
  void process_simulator_state(const json& value);
  // config.json's "extra_ports" followed by the ports named on the command line.
  std::vector<std::string> configured_extra_ports() const;
  json v4data() const;
  void load_config();
  void progress_loop(ChannelPtr<Event> progress_rx);

  // The loop's own commands (core_commands.cpp).
  CommandResult send_info(CommandContext& context);
  CommandResult shutdown_command(CommandContext& context);

  CommandTable table_;
  ServerLink server_;
  EventSender tx_;  // the loop's own channel; run() receives from it
  EventSender progress_tx_;
  // Commands handed to device workers that have not answered yet, per connection.
  std::shared_ptr<UnfinishedCommands> unfinished_;
  // The client command being dispatched by run(), whose parameters a worker may take.
  const json* releasable_ = nullptr;
  std::string base_dir_ = "./";
  std::string package_;
  std::string language_;
  std::optional<std::string> v4_dir_;
  std::optional<json> config_;
  LanAccess lan_access_ = LanAccess::Ui;
  std::uint32_t flags_;
  bool shutdown_ = false;
  bool compute_module_ = false;
  std::jthread progress_thread_;
  std::unique_ptr<TriggerManager> triggers_;
  // Its heads' reader threads post to tx_ until they are joined, so it goes before the
  // channel closes; the areas below refer to it and go first.
  std::unique_ptr<SimulatorManager> simulators_;
  std::unique_ptr<CommandAreas> areas_;
};

}  // namespace bk
