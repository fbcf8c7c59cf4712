#include "common/event.h"

namespace bk {

// Works on this directly because EventMessage derives from the variant; get_if yields null for
// another alternative, which gives 0.
std::uint32_t EventMessage::source() const {
  if (const auto* client = std::get_if<ClientMessage>(this)) return client->source;
  return 0;
}

Event Event::client_message(json value, std::uint32_t source, ClientOrigin origin) {
  return {ClientMessage{std::move(value), source, std::move(origin)}};
}

Event Event::connection_started_message(std::uint32_t id, json connections) {
  return {ConnectionStarted{id, std::move(connections)}};
}

Event Event::connection_closed_message(std::uint32_t id, json connections) {
  return {ConnectionClosed{id, std::move(connections)}};
}

Event Event::connection_started_message(std::uint32_t id) {
  return {ConnectionStarted{id, nullptr, id}};
}

Event Event::connection_closed_message(std::uint32_t id, std::uint32_t newest_registered) {
  return {ConnectionClosed{id, nullptr, newest_registered}};
}

Event Event::agent_discovered_event(std::string address, std::string announcement) {
  return {AgentDiscovered{std::move(address), std::move(announcement)}};
}

Event Event::trigger_message(std::optional<std::string> text) {
  return {TriggerMessage{std::move(text)}};
}

Event Event::internal_message(json value, InternalKind kind) {
  return {InternalMessage{std::move(value), kind, false}};
}

Event Event::vorn_message(json value, std::optional<bool> flag) {
  return {InternalMessage{std::move(value), InternalKind::VornMessage, flag.value_or(false)}};
}

Event Event::forward_message(std::uint32_t id, json value) {
  return {ForwardMessage{id, std::move(value)}};
}

// Sets error to 0, the mark of a data event; simulator_error_event leaves the data empty instead.
Event Event::simulator_event(std::string key, std::vector<std::uint8_t> data) {
  return {SimulatorEventMessage{std::move(key), std::move(data), 0}};
}

Event Event::simulator_error_event(std::string key, std::uint32_t error) {
  return {SimulatorEventMessage{std::move(key), {}, error}};
}

Event Event::simulator_play_event(std::string key, std::uint32_t argument) {
  return {SimulatorPlayMessage{std::move(key), argument}};
}

// Both arguments are views, so their bytes are copied here and the caller may reuse its buffers at
// once.
Event Event::image_data_event(std::string_view key, std::span<const std::uint8_t> data) {
  return {ImageDataMessage{std::vector<std::uint8_t>(key.begin(), key.end()),
                           std::vector<std::uint8_t>(data.begin(), data.end())}};
}

Event Event::loop_task(std::function<void()> run) { return {LoopTask{std::move(run)}}; }

}  // namespace bk
