// Connections: the registry of client connections, one numbering for every kind (ids
// from 100, never reused; 0 addresses every client). The server owns it and hands it to
// the listeners and the event loop.
//
// Locking: the registry's mutex is held while a message is written, so messages never
// interleave. It is recursive so that a host callback may call back into the agent on the
// writing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "common/message.h"
#include "server/responder.h"

namespace bk {

class Connections {
 public:
  // Events tells the event loop about host connections that start and end.
  explicit Connections(EventSender events = nullptr) : events_(std::move(events)) {}

  std::recursive_mutex& mutex() { return mutex_; }

  // Appends a responder under a new id and returns the id; posts no event.
  std::uint32_t add(std::shared_ptr<Responder> responder);
  // Appends a host connection and tells the event loop it started.
  std::uint32_t add_external(std::string uri, void* user_data, ExternalResponder::Callback callback);
  // Removes the connection with that id (any kind) and tells the event loop it closed.
  void remove_external(std::uint32_t id);
  // Removes the connection with that id; false when there is none.
  bool close(std::uint32_t id);

  std::uint32_t connection_count();
  // [{"id":…,"uri":…}, …] in registration order.
  json connection_list();
  // The same for the connections with ids up to up_to.
  json connection_list(std::uint32_t up_to);
  // The id the latest connection got (ids only grow; 0 before the first).
  std::uint32_t newest_id();
  std::shared_ptr<Responder> find(std::uint32_t id);

  // Serialises and sends; returns the number of successful writes.
  std::uint32_t process_message(std::uint32_t id, const Message& message);
  std::uint32_t send_message(std::uint32_t id, std::string_view text);
  std::uint32_t send_binary(std::uint32_t id, std::span<const std::uint8_t> bytes);

 private:
  template <class Write>
  std::uint32_t for_each_target(std::uint32_t id, Write&& write);
  // One text, built once, for every target.
  std::uint32_t send_line(std::uint32_t id, std::shared_ptr<const std::string> line);

  void post(Event event);

  const EventSender events_;
  std::recursive_mutex mutex_;
  std::vector<std::shared_ptr<Responder>> responders_;
  std::uint32_t next_id_ = 100;
};

}  // namespace bk
