// EventLoop: the agent's single point of decision. Every Event arrives on one channel
// and is handled on the thread that calls run(); client commands are looked up by name
// in the command table and their handlers run on that thread, one at a time. The table
// and every field are touched only on that thread; other threads reach the loop through
// post_event or a sender from clone_tx.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "process/command_status.h"
#include "process/event.h"
#include "process/message.h"
#include "simulator/trigger.h"

namespace bk {

class SimulatorManager;
class SimulatorConfiguration;

using MessageSender = ChannelPtr<Message>;

class EventLoop {
 public:
  // A command handler: the loop, the event it came with and its parameter object. Most
  // are member functions of the loop; empty means registered but not implemented here.
  using Handler = std::function<CommandResult(EventLoop&, const Event& event, const json& params)>;

  EventLoop(std::uint32_t flags, std::string package);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void register_commands();
  // Adds or replaces one entry of the command table.
  void register_command(std::string name, Handler handler);
  void connect_to_server(MessageSender server_tx, std::string base_dir);
  EventSender clone_tx() const { return tx_; }
  // Where long handlers send progress (Forward events) while they keep the loop busy;
  // empty until run() starts.
  EventSender progress_tx() const { return progress_tx_; }

  // Posts to the first loop ever created, from any thread; dropped (and logged) when
  // there is no loop yet or its channel is gone.
  static void post_event(Event event);

  // Handles events until shutdown.
  void run();
  void process_event(const Event& event);
  void run_command(const Event& event, const std::string& name, const json& params);

  // Sends a message to the server as it is; dropped when there is no server.
  bool respond(Message message);
  // Sends a value to every client.
  bool broadcast(json value);
  // Sends a value to one client.
  bool reply(std::uint32_t id, json value);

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
  bool has_command(const std::string& name) const { return commands_.contains(name); }

 private:
  void process_internal(const InternalMessage& internal);
  void process_agent_discovered(const AgentDiscovered& discovered);
  void report_status(const Event& event, const json& params, CommandStatus status);
  json simulators_json() const;
  void process_simulator_state(const json& value);
  // config.json's "extra_ports" followed by the ports named on the command line.
  std::vector<std::string> configured_extra_ports() const;
  json triggers_json() const;
  json v4data() const;
  void load_config();
  void progress_loop(ChannelPtr<Event> progress_rx, MessageSender server_tx);

  // Command handlers of the core; the other areas' handlers live in commands/.
  CommandResult send_info(const Event& event, const json& params);
  CommandResult shutdown_command(const Event& event, const json& params);
  // Connections (commands/connection_commands.cpp).
  CommandResult get_client_list(const Event& event, const json& params);
  CommandResult send_to_client(const Event& event, const json& params);
  CommandResult close_client(const Event& event, const json& params);
  CommandResult close_self(const Event& event, const json& params);
  CommandResult control_servers(const Event& event, const json& params);
  CommandResult request_diagnostics(const Event& event, const json& params);
  // Discovery (commands/discovery_commands.cpp).
  CommandResult probe_agents(const Event& event, const json& params);
  // Heads (commands/simulator_commands.cpp).
  CommandResult find_simulators(const Event& event, const json& params);
  CommandResult connect_simulator(const Event& event, const json& params);
  CommandResult disconnect_simulator(const Event& event, const json& params);
  CommandResult simulator_connection(const Event& event, const json& params);
  CommandResult simulator_status(const Event& event, const json& params);
  CommandResult simulator_state(const Event& event, const json& params);
  // (commands/simulator_control_commands.cpp)
  CommandResult simulator_point(const Event& event, const json& params);
  CommandResult simulator_prime(const Event& event, const json& params);
  CommandResult simulator_launch(const Event& event, const json& params);
  CommandResult simulator_events(const Event& event, const json& params);
  CommandResult simulator_image(const Event& event, const json& params);
  CommandResult simulator_stop(const Event& event, const json& params);
  CommandResult simulator_hit(const Event& event, const json& params);
  CommandResult simulator_blink(const Event& event, const json& params);
  CommandResult simulator_control(const Event& event, const json& params);
  CommandResult simulator_config(const Event& event, const json& params);
  // The head a command names: MissingParameters without "sim", Done (logged) when unknown.
  std::expected<SimulatorConfiguration*, CommandStatus> head_for(const json& params);
  // Objects (commands/object_commands.cpp).
  CommandResult get_object(const Event& event, const json& params);
  CommandResult save_object(const Event& event, const json& params);
  CommandResult delete_object(const Event& event, const json& params);
  CommandResult get_binary(const Event& event, const json& params);
  CommandResult save_as(const Event& event, const json& params);
  CommandResult cache(const Event& event, const json& params);
  // Services (commands/service_commands.cpp).
  CommandResult remote(const Event& event, const json& params);
  CommandResult app_stop(const Event& event, const json& params);
  CommandResult read_locale_data(const Event& event, const json& params);
  CommandResult ajax_request(const Event& event, const json& params);
  CommandResult fetch_request(const Event& event, const json& params);
  CommandResult support_data(const Event& event, const json& params);
  CommandResult log_error(const Event& event, const json& params);
  // Triggers (commands/trigger_commands.cpp).
  CommandResult find_triggers(const Event& event, const json& params);
  CommandResult add_trigger(const Event& event, const json& params);
  CommandResult remove_trigger(const Event& event, const json& params);
  CommandResult trigger_config(const Event& event, const json& params);
  // Gun motion (commands/motion_commands.cpp).
  CommandResult gun_motion_start(const Event& event, const json& params);
  CommandResult gun_motion_stop(const Event& event, const json& params);
  CommandResult capture_gun_motion(const Event& event, const json& params);
  CommandResult zero_gun_motion(const Event& event, const json& params);
  CommandResult gun_motion(const Event& event, const json& params);
  // Sends {"response": name} to every trigger connection.
  void relay_trigger_message(std::string_view name);
  void broadcast_trigger_report();

  std::unordered_map<std::string, Handler> commands_;
  EventSender tx_;  // the loop's own channel; run() receives from it
  EventSender progress_tx_;
  MessageSender server_tx_;
  std::string base_dir_ = "./";
  TriggerManager triggers_;
  std::deque<std::uint32_t> motion_clients_;
  std::deque<std::uint32_t> motion_devices_;
  std::string package_;
  std::string language_;
  std::optional<std::string> v4_dir_;
  std::optional<json> config_;
  std::uint32_t flags_;
  bool shutdown_ = false;
  bool compute_module_ = false;
  std::jthread progress_thread_;
  // Declared last: its heads' reader threads post to tx_ until they are joined.
  std::unique_ptr<SimulatorManager> simulators_;
};

}  // namespace bk
