/*
 * Builds the event loop's messages and prepares their content for the wire. The factory used fixes
 * the target, and the id matters just for messages to clients. Requests to the server name their
 * kind under "req".
 */
#include "common/message.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace bk {

Message Message::make(std::string_view response, std::uint32_t id) {
  return {json{{"response", response}}, MessageTarget::ToClients, id};
}

Message Message::from_json(json value, std::uint32_t id) {
  return {std::move(value), MessageTarget::ToClients, id};
}

Message Message::request_diagnostics() {
  return {json{{"req", "diag"}}, MessageTarget::ToServer, 0};
}

Message Message::control_servers(std::uint32_t source, json control) {
  return {json{{"req", "ctrl"}, {"source", source}, {"control", std::move(control)}},
          MessageTarget::ToServer, 0};
}

Message Message::p2p(std::uint32_t source, json data) {
  return {json{{"req", "p2p"}, {"source", source}, {"data", std::move(data)}},
          MessageTarget::ToServer, 0};
}

// Unlike p2p, this adds no "req" wrapper; the value goes on as it came.
Message Message::p2p_incoming(json value) { return {std::move(value), MessageTarget::ToServer, 0}; }

Message Message::to_remotes(const json& value) { return {value, MessageTarget::ToRemotes, 0}; }

std::string Message::to_string(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

double json_f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  // The shortest text that reads back as the same float is reparsed as a double: 0.1f gives "0.1"
  // and then 0.1, where plain widening gives 0.10000000149011612.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  double result = value;
  if (ec == std::errc()) std::from_chars(text, end, result);
  return result;
}

}  // namespace bk
