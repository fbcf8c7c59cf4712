#include "process/event_loop.h"

#include "common/json_helper.h"
#include "common/secrets.h"
#include "platform/locale.h"
#include "platform/log.h"
#include "platform/thread_priority.h"
#include "process/command_areas.h"
#include "process/command_outcome.h"
#include "process/local_only_commands.h"
#include "process/pending_command.h"
#include "simulator/extra_ports.h"
#include "simulator/manager.h"
#include "simulator/trigger.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::event_loop";

// "pt-BR" and "pt_br" name one language; the pages use the second form.
std::string language_tag(std::optional<std::string> language) {
  if (!language) return platform::language_code(platform::system_locale());
  for (char& c : *language) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::move(*language);
}

HeadSettings head_settings(const AgentOptions& options) {
  return {options.flags, extra_ports_from(options.config, options.extra_ports),
          search_only_extra_ports(options.search_only_extra_ports, options.config),
          options.devices, options.record_heads};
}

}  // namespace

EventLoop::EventLoop(const AgentOptions& options, ServerLink server, EventSender events)
    : server_(std::move(server)),
      tx_(std::move(events)),
      unfinished_(std::make_shared<UnfinishedCommands>(tx_)),
      package_(options.package),
      data_text_(options.data.text()),
      flags_(options.flags),
      config_(options.config),
      lan_access_(lan_access_from(config_.value_or(nullptr))),
      language_(language_tag(options.language)),
      v4_dir_(earlier_version_folder(options)),
      trigger_store_(std::make_shared<TriggerStore>(tx_)) {
  for (const LocalTrigger& trigger : options.local_triggers) {
    TriggerManager::add_local_trigger(trigger, trigger_store_);
  }
  triggers_ = std::make_unique<TriggerManager>(trigger_store_);
  simulators_ = std::make_unique<SimulatorManager>(tx_, options.data, head_settings(options));
  areas_ = std::make_unique<CommandAreas>(
      options, *simulators_, *triggers_,
      [this](std::uint32_t id) { process_connection_closed(nullptr, id); }, tx_);
}

EventLoop::~EventLoop() {
  // Posts after this point fail with a log line instead of queueing for nobody.
  tx_->close();
  // progress_loop ends only when its channel closes, so this must happen before the thread member
  // is destroyed, which joins it. After a completed run the channel has already been closed.
  if (progress_tx_) progress_tx_->close();
}

// The handlers are bound to this object, so the table is usable only as long as the loop exists.
void EventLoop::register_commands() {
  table_.add("info", CommandTable::member(this, &EventLoop::send_info));
  table_.add("shutdown", CommandTable::member(this, &EventLoop::shutdown_command));
  areas_->register_into(table_);
}

void EventLoop::register_command(std::string name, CommandHandler handler) {
  table_.extend(std::move(name), std::move(handler));
}

void EventLoop::run() {
  log::debug(kModule, "Running event loop (flags={}, package=\"{}\")", flags_, package_);
  // Every play event and shot passes through the loop: it must not wait behind a build.
  (void)platform::raise_thread_priority("event loop", false);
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
    // About to wait: what this round of events freed goes back once the agent stays quiet.
    if (tx_->size() == 0) memory_return_.after_burst();
  }
  run_hooks(Lifecycle::Stopping);
  if (progress_tx_) {
    progress_tx_->close();
    if (progress_thread_.joinable()) progress_thread_.join();
  }
  log::debug(kModule, "Event loop closed");
}

// Runs on its own thread, so server_.reply is called here while the main loop may be using server_
// too. Only forwarded messages are sent on; other kinds are logged and dropped.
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
          const json connections = message.listed_up_to != 0
                                       ? server_.connection_list(message.listed_up_to)
                                       : message.connections;
          reply(message.id, hello(message.id, connections));
          broadcast_client_list("new_connection", connections, message.id);
        } else if constexpr (std::is_same_v<T, ConnectionClosed>) {
          if (message.listed_up_to != 0) {
            process_connection_closed(server_.connection_list(message.listed_up_to), message.id);
          } else {
            process_connection_closed(message.connections, message.id);
          }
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
          if (message.error != 0) {
            broadcast(simulators_->simulator_json(message.key));
            // A failed head is a change of the list too.
            areas_->heads.broadcast_if_changed(server_);
          } else {
            simulators_->process_message(message.key, message.data);
          }
        } else if constexpr (std::is_same_v<T, SimulatorPlayMessage>) {
          simulators_->play(message.key, static_cast<std::uint8_t>(message.argument));
        } else if constexpr (std::is_same_v<T, ImageDataMessage>) {
          log::warn(kModule, "Unexpected ImageDataEvent");
        } else if constexpr (std::is_same_v<T, LoopTask>) {
          if (message.run) message.run();
        }
      },
      static_cast<const EventMessage::variant&>(event.message));
}

void EventLoop::process_client_message(const Event& event, const json& value) {
    if (departed_.contains(event.source())) {
      log::debug(kModule, "Command from connection {} after its goodbye dropped", event.source());
      return;
    }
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
      areas_->heads.send_list(server_);
      break;
    case InternalKind::HeadTableChanged:
      areas_->heads.broadcast_if_changed(server_);
      break;
    case InternalKind::SimulatorBroadcast:
    case InternalKind::ExternalCommand:
    case InternalKind::PeerGroupUpdate:
      broadcast(internal.value);
      break;
    case InternalKind::CheckDevices:
      run_hooks(Lifecycle::DeviceCheck);
      break;
    case InternalKind::StopServers:
      run_hooks(Lifecycle::DevicesStopped);
      break;
    case InternalKind::CloseAgent:
      run_hooks(Lifecycle::Closing);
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
      if (internal.reset) run_hooks(Lifecycle::LinkEnded);
      break;
    case InternalKind::DeviceList:
      simulators_->set_devices(internal.value.is_string() ? internal.value.get<std::string>() : "");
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
  // The announcement is split at its first colon: lab:{"a":1} gives the hostname "lab" and the
  // details {"a":1}. Without a colon the whole text is the hostname, and missing or malformed JSON
  // leaves the details null. The address likewise loses everything from its first colon on.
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

void EventLoop::run_command(const Event& event, const std::string& name, const json& params) {
  if (name != "tx" && name != "cache" && name != "document") {
    log::debug(kModule, "run_command {}... {}", name, Redacted{params});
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

// The head is unplugged before anything is sent. The state itself is broadcast whether or not that
// worked, even without a serial number, but the head status follows only after a successful
// removal.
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
  // The marker becomes a key holding the connection id: "new_connection" with id 7 adds
  // "new_connection": 7 to the list.
  if (marker) list[std::string(*marker)] = id;
  broadcast(std::move(list));
}

void EventLoop::process_connection_closed(const json& connections, std::uint32_t id) {
  log::debug(kModule, "process_connection_closed...");
  // The announcement without a list is the first one of a departure (a goodbye).
  if (connections.is_null()) departed_.add(id);
  table_.hooks().run({Lifecycle::ConnectionClosed, id, triggers_->is_active(id)}, server_);
  broadcast_client_list("closed_connection", connections, id);
}

void EventLoop::run_hooks(Lifecycle point) { table_.hooks().run({point}, server_); }

void EventLoop::search_devices() { run_hooks(Lifecycle::DeviceSearch); }

// Used after a device scan and after a successful unplug, when the clients' view of the heads may
// be out of date.
void EventLoop::broadcast_simulator_status() { areas_->heads.broadcast_status(server_); }

}  // namespace bk
