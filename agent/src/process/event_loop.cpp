#include "process/event_loop.h"

#include <fstream>
#include <sstream>

#include "common/json_helper.h"
#include "common/utf8.h"
#include "document/migration_folder.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/log.h"
#include "process/command_areas.h"
#include "process/command_outcome.h"
#include "process/local_only_commands.h"
#include "process/pending_command.h"
#include "server/connections.h"
#include "simulator/extra_ports.h"
#include "simulator/manager.h"
#include "simulator/trigger.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::event_loop";

}  // namespace

EventLoop::EventLoop(std::uint32_t flags, std::string package)
    : tx_(Channel<Event>::make()),
      unfinished_(std::make_shared<UnfinishedCommands>(tx_)),
      package_(std::move(package)),
      flags_(flags) {
  load_config();
  set_v4dir(migration::configured_folder(config_.value_or(nullptr)));
  language_ = platform::language_code(platform::system_locale());
  triggers_ = std::make_unique<TriggerManager>();
  TriggerManager::set_events(tx_);
  simulators_ = std::make_unique<SimulatorManager>(tx_, flags_, configured_extra_ports(),
                                                   search_only_extra_ports(config_));
  areas_ = std::make_unique<CommandAreas>(
      *simulators_, *triggers_, base_dir_,
      [this](std::uint32_t id) { process_connection_closed(nullptr, id); }, tx_, config_, v4_dir_);
}

EventLoop::~EventLoop() {
  // Posts after this point fail with a log line instead of queueing for nobody.
  tx_->close();
  if (progress_tx_) progress_tx_->close();
}

std::vector<std::string> EventLoop::configured_extra_ports() const {
  std::vector<std::string> ports;
  if (config_ && config_->is_object()) {
    const auto listed = config_->find("extra_ports");
    if (listed != config_->end() && listed->is_array()) {
      for (const auto& port : *listed) {
        if (port.is_string()) ports.push_back(port.get<std::string>());
      }
    }
  }
  for (auto& port : extra_ports()) ports.push_back(std::move(port));
  return ports;
}

void EventLoop::load_config() {
  const auto path = files::working_file("config.json");
  const std::string text = path.string();
  if (!is_valid_utf8(text)) return;
  log::debug(kModule, "Config file: {}", text);
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return;
  log::debug(kModule, "Config: {}", content.str());
  json parsed = json::parse(content.str(), nullptr, false);
  if (!parsed.is_discarded()) config_ = std::move(parsed);
  lan_access_ = lan_access_from(config_.value_or(nullptr));
}

void EventLoop::register_commands() {
  table_.add("info", CommandTable::member(this, &EventLoop::send_info));
  table_.add("shutdown", CommandTable::member(this, &EventLoop::shutdown_command));
  areas_->register_into(table_);
}

void EventLoop::register_command(std::string name, CommandHandler handler) {
  table_.extend(std::move(name), std::move(handler));
}

void EventLoop::connect_to_server(MessageSender server_tx, std::string base_dir) {
  connect_to_server(std::move(server_tx), nullptr, std::move(base_dir));
}

void EventLoop::connect_to_server(MessageSender server_tx, std::shared_ptr<Connections> registry,
                                  std::string base_dir) {
  server_.connect(std::move(server_tx), std::move(registry));
  base_dir_ = std::move(base_dir);
}

void EventLoop::set_language(std::optional<std::string> language) {
  if (!language) return;
  for (char& c : *language) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  language_ = std::move(*language);
}

void EventLoop::set_v4dir(std::optional<std::string> dir) {
  if (dir) v4_dir_ = std::move(dir);
}

void EventLoop::run() {
  log::debug(kModule, "Running event loop (flags={}, package=\"{}\")", flags_, package_);
  {
    auto progress = Channel<Event>::make();
    progress_tx_ = progress;
    progress_thread_ = std::jthread([this, progress] { progress_loop(progress); });
  }
  while (!shutdown_) {
    auto event = tx_->recv();
    if (!event) {
      // Only a closed channel ends a wait; nothing can arrive any more.
      log::debug(kModule, "EventLoop#run: error channel closed");
      break;
    }
    // A command handed on to a worker may take its parameters along instead of a copy.
    if (auto* client = std::get_if<ClientMessage>(&event->message)) releasable_ = &client->value;
    process_event(*event);
    releasable_ = nullptr;
  }
  // Running head operations end at their next step and every head closes, each within
  // its bound, while the servers can still tell the requesters.
  simulators_->stop_all();
  if (progress_tx_) {
    progress_tx_->close();
    if (progress_thread_.joinable()) progress_thread_.join();
  }
  log::debug(kModule, "Event loop closed");
}

void EventLoop::progress_loop(ChannelPtr<Event> progress_rx) {
  while (auto event = progress_rx->recv()) {
    if (const auto* forward = std::get_if<ForwardMessage>(&event->message)) {
      (void)server_.reply(forward->id, forward->value);
      log::debug(kModule, "PROGRESS EVENT: {}", forward->value);
    } else {
      log::warn(kModule, "Unhandled event in progress_loop");
    }
  }
  log::debug(kModule, "EventLoop#progress_loop: error channel closed");
  log::debug(kModule, "Event loop closed");
}

void EventLoop::process_event(const Event& event) {
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, ClientMessage>) {
          process_client_message(event, message.value);
        } else if constexpr (std::is_same_v<T, ConnectionStarted>) {
          reply(message.id, hello(message.id, message.connections));
          broadcast_client_list("new_connection", message.connections, message.id);
        } else if constexpr (std::is_same_v<T, ConnectionClosed>) {
          process_connection_closed(message.connections, message.id);
        } else if constexpr (std::is_same_v<T, AgentDiscovered>) {
          process_agent_discovered(message);
        } else if constexpr (std::is_same_v<T, TriggerMessage>) {
          triggers_->update_active_connections();
          broadcast(triggers_->all_triggers_json());
        } else if constexpr (std::is_same_v<T, InternalMessage>) {
          process_internal(message);
        } else if constexpr (std::is_same_v<T, ForwardMessage>) {
          reply(message.id, message.value);
        } else if constexpr (std::is_same_v<T, SimulatorEventMessage>) {
          if (message.error != 0) broadcast(simulators_->simulator_json(message.key));
          else simulators_->process_message(message.key, message.data);
        } else if constexpr (std::is_same_v<T, SimulatorPlayMessage>) {
          simulators_->play(message.key, static_cast<std::uint8_t>(message.argument));
        } else if constexpr (std::is_same_v<T, ImageDataMessage>) {
          log::warn(kModule, "Unexpected ImageDataEvent");
        }
      },
      static_cast<const EventMessage::variant&>(event.message));
}

void EventLoop::process_client_message(const Event& event, const json& value) {
    if (value.is_object()) {
      const auto cmd = value.find("cmd");
      if (cmd == value.end() || !cmd->is_string()) {
        log::debug(kModule, "Can't process command - string expected in obj[cmd]");
        return;
      }
      run_command(event, cmd->get<std::string>(), value);
    } else if (value.is_array() && (value.size() == 1 || value.size() == 2)) {
      if (!value[0].is_string()) {
        log::debug(kModule, "Can't process command - string expected in array[0]");
        return;
      }
      if (value.size() == 2 && !value[1].is_object()) {
        log::debug(kModule, "Can't process command - missing parameters object");
        return;
      }
      run_command(event, value[0].get<std::string>(),
                  value.size() == 2 ? value[1] : json::object());
    } else {
      log::debug(kModule, "Can't process command event");
    }
}

void EventLoop::process_internal(const InternalMessage& internal) {
  switch (internal.kind) {
    case InternalKind::ServerDiagnostics:
      broadcast(json{{"response", "diag"}, {"server", internal.value}});
      break;
    case InternalKind::SimulatorStatus:
      broadcast(simulators_->all_simulators_json());
      break;
    case InternalKind::SimulatorBroadcast:
    case InternalKind::ExternalCommand:
    case InternalKind::PeerGroupUpdate:
      broadcast(internal.value);
      break;
    case InternalKind::CheckDevices:
      scan_for_heads();
      broadcast_simulator_status();
      break;
    case InternalKind::StopServers:
      simulators_->close_all(0);
      areas_->vorn.device().close_all();
      break;
    case InternalKind::CloseAgent:
      simulators_->close_all(0);
      shutdown_ = true;
      break;
    case InternalKind::SimulatorState:
      process_simulator_state(internal.value);
      break;
    case InternalKind::ClientList:
      broadcast({{"response", "clients"}, {"connections", server_.connection_list()}});
      break;
    case InternalKind::VornMessage:
      broadcast(internal.value);
      if (internal.reset) areas_->vorn.device().reset_connection();
      break;
    case InternalKind::ClientInputEnded: {
      // Every command the client sent before its end has been handled by now, or runs
      // on a worker that posts this again when the last of them has answered.
      const std::uint32_t id = json_helper::get_u32(internal.value, "id", 0);
      if (!unfinished_->defer_close(id)) server_.finish_connection(id);
      break;
    }
  }
}

void EventLoop::process_agent_discovered(const AgentDiscovered& discovered) {
  log::debug(kModule, "AgentDiscoveryEvent: {} {}", discovered.address, discovered.announcement);
  const std::string_view address = discovered.address;
  const std::string_view announcement = discovered.announcement;
  const auto colon = announcement.find(':');
  json details = nullptr;
  if (colon != std::string_view::npos) {
    json parsed = json::parse(announcement.substr(colon + 1), nullptr, false);
    if (!parsed.is_discarded()) details = std::move(parsed);
  }
  broadcast(json{{"response", "agent"},
                 {"ver", 1},
                 {"addr", address.substr(0, address.find(':'))},
                 {"hostname", announcement.substr(0, colon)},
                 {"details", std::move(details)}});
}

// The parameters as the log shows them: a network password (WiFi provisioning) is the
// user's secret, so only its length is written.
namespace {
json loggable_params(const json& params) {
  if (!params.is_object() || !params.contains("password")) return params;
  json shown = params;
  const json& password = params["password"];
  const std::size_t length = password.is_string() ? password.get_ref<const std::string&>().size() : 0;
  shown["password"] = fmt::format("<{} bytes>", length);
  return shown;
}
}  // namespace

void EventLoop::run_command(const Event& event, const std::string& name, const json& params) {
  if (name != "tx" && name != "cache" && name != "document") {
    log::debug(kModule, "run_command {}... {}", name, loggable_params(params));
  }
  if (const auto* client = std::get_if<ClientMessage>(&event.message);
      client && client->origin.lan && lan_access_ == LanAccess::Ui && is_local_only(name, params)) {
    log::warn(kModule, "Refused \"{}\" from connection {} on another machine ({}): lan_access is ui",
              name, client->source, client->origin.peer_address.value_or("address unknown"));
    reply(client->source,
          {{"response", "agenterror"}, {"msg", kLanAccessRefusal}, {"command", name}});
    return;
  }
  CommandResult result = CommandStatus::NotImplemented;
  const CommandHandler* handler = table_.find(name);
  if (handler == nullptr) {
    log::debug(kModule, "... Command not registered: {}", name);
  } else if (*handler) {
    CommandContext context(event, params, server_, tx_, progress_tx_, unfinished_);
    if (releasable_ == &params) context.allow_release(&params);
    result = (*handler)(context);
  }
  report_outcome(server_, event.source(), params, result);
}

void EventLoop::process_simulator_state(const json& value) {
  log::debug(kModule, "simulator_state: {}", value);
  bool removed = false;
  if (value.is_object()) {
    const auto serial = value.find("serial");
    if (serial != value.end() && serial->is_string()) {
      const auto unplugged = simulators_->unplug(serial->get<std::string>());
      if (!unplugged) log::debug(kModule, "Error on unplug: {}", unplugged.error());
      removed = unplugged.has_value();
    }
  }
  broadcast(value);
  // The head list changed under the clients' feet; tell them at once.
  if (removed) broadcast_simulator_status();
}

void EventLoop::broadcast_client_list(std::optional<std::string_view> marker,
                                      const json& connections, std::uint32_t id) {
  json list = {{"response", "clients"}, {"connections", connections}};
  if (marker) list[std::string(*marker)] = id;
  broadcast(std::move(list));
}

void EventLoop::process_connection_closed(const json& connections, std::uint32_t id) {
  log::debug(kModule, "process_connection_closed...");
  log::debug(kModule, "remove_trigger {}", id);
  if (triggers_->remove_trigger(id)) {
    // A trigger connection opens no heads, so only the trigger lists change.
    areas_->triggers.broadcast_report(server_);
  } else {
    simulators_->client_closed(id);
    areas_->vorn.device().close_all();
  }
  areas_->motion.forget(id);
  broadcast_client_list("closed_connection", connections, id);
}

void EventLoop::scan_for_heads() { areas_->heads.scan_for_heads(); }

void EventLoop::broadcast_simulator_status() { areas_->heads.broadcast_status(server_); }

}  // namespace bk
