// Message: what the event loop hands to the server. A JSON value with a target (client
// connections, the server itself, or the peer relay) and, for clients, the connection id
// (0 = every client).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bk {

using json = nlohmann::json;

enum class MessageTarget : std::uint8_t { ToClients = 0, ToServer = 1, ToRemotes = 2 };

struct Message {
  json value;
  MessageTarget target = MessageTarget::ToClients;
  std::uint32_t id = 0;

  // {"response": text} to connection id.
  static Message make(std::string_view response, std::uint32_t id);
  static Message from_json(json value, std::uint32_t id);
  static Message request_diagnostics();
  static Message control_servers(std::uint32_t source, json control);
  static Message p2p(std::uint32_t source, json data);
  static Message p2p_incoming(json value);
  static Message to_remotes(const json& value);

  // The one serializer for the wire: compact, members in ascending byte order, non-finite
  // numbers as null, invalid UTF-8 replaced rather than fatal.
  static std::string to_string(const json& value);
};

// A single-precision value as the JSON number that prints in its shortest f32 form
// (1.2f is written 1.2, not 1.2000000476837158).
double json_f32(float value);

}  // namespace bk
