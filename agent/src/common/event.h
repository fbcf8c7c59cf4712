// Event: everything that reaches the event loop. Events own their data (copies), so they
// can be built on any thread and moved into the loop's channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"

namespace bk {

using json = nlohmann::json;

// What the internal variant asks the event loop to do with its value.
enum class InternalKind : std::uint8_t {
  ServerDiagnostics,
  SimulatorStatus,
  SimulatorBroadcast,
  CheckDevices,
  StopServers,
  CloseAgent,
  SimulatorState,
  ExternalCommand,
  PeerGroupUpdate,
  ClientList,
  VornMessage,
  // A client sent its last command ({"id": connection}); it is closed once every reply
  // queued for it up to here has gone out.
  ClientInputEnded,
  // The host's device list (a text) for the head manager.
  DeviceList,
  // The head table gained, lost or renamed a head: the list goes to every client unless
  // the last one sent already says so.
  HeadTableChanged,
};

// Where a client command came from, as far as the server knows it (a peer address for
// relayed commands); the event loop only passes it along.
struct ClientOrigin {
  std::optional<std::string> peer_address;
  // The client is on another machine (its address is not a loopback one).
  bool lan = false;
};

struct ClientMessage {
  json value;
  std::uint32_t source = 0;
  ClientOrigin origin;
};
// With listed_up_to set, connections is left empty and the loop lists the registry's
// connections with ids up to that one when it sends the client list: the clients there
// were at the event (ids only grow) that are still there, with no list built and queued
// per event.
struct ConnectionStarted {
  std::uint32_t id = 0;
  json connections;
  std::uint32_t listed_up_to = 0;
};
struct ConnectionClosed {
  std::uint32_t id = 0;
  json connections;
  std::uint32_t listed_up_to = 0;
};
struct AgentDiscovered {
  std::string address;       // "ip:port"
  std::string announcement;  // "hostname:details-json"
};
struct TriggerMessage {
  std::optional<std::string> text;
};
struct InternalMessage {
  json value;
  InternalKind kind = InternalKind::ClientList;
  bool reset = false;
};
struct ForwardMessage {
  std::uint32_t id = 0;
  json value;
};
struct SimulatorEventMessage {
  std::string key;
  std::vector<std::uint8_t> data;
  std::uint32_t error = 0;
};
struct SimulatorPlayMessage {
  std::string key;
  std::uint32_t argument = 0;
};
struct ImageDataMessage {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
};
// Work a device worker hands back to the loop's thread (a search's results, which only
// the loop may put in its head table). Copyable: move-only captures travel in a shared_ptr.
struct LoopTask {
  std::function<void()> run;
};

struct EventMessage
    : std::variant<ClientMessage, ConnectionStarted, ConnectionClosed, AgentDiscovered,
                   TriggerMessage, InternalMessage, ForwardMessage, SimulatorEventMessage,
                   SimulatorPlayMessage, ImageDataMessage, LoopTask> {
  using variant::variant;
  // The connection a client command came from; 0 (no client) for every other variant.
  std::uint32_t source() const;
};

struct Event {
  EventMessage message;

  static Event client_message(json value, std::uint32_t source, ClientOrigin origin = {});
  static Event connection_started_message(std::uint32_t id, json connections);
  static Event connection_closed_message(std::uint32_t id, json connections);
  // The same, listing on the loop the connections up to id (started) or up to the newest
  // one registered when the connection closed.
  static Event connection_started_message(std::uint32_t id);
  static Event connection_closed_message(std::uint32_t id, std::uint32_t newest_registered);
  static Event agent_discovered_event(std::string address, std::string announcement);
  static Event trigger_message(std::optional<std::string> text = std::nullopt);
  static Event internal_message(json value, InternalKind kind);
  // An internal VornMessage; the reset flag is set only when flag is present and true.
  static Event vorn_message(json value, std::optional<bool> flag = std::nullopt);
  static Event forward_message(std::uint32_t id, json value);
  static Event simulator_event(std::string key, std::vector<std::uint8_t> data);
  static Event simulator_error_event(std::string key, std::uint32_t error);
  static Event simulator_play_event(std::string key, std::uint32_t argument);
  static Event image_data_event(std::string_view key, std::span<const std::uint8_t> data);
  static Event loop_task(std::function<void()> run);

  std::uint32_t source() const { return message.source(); }
};

using EventSender = ChannelPtr<Event>;

}  // namespace bk
