#include "server/connections.h"

#include <limits>

#include "platform/log.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "server::connections";
}

// With no channel, or a closed one, the event is dropped with a debug line; the change to the list
// stands.
void Connections::post(Event event) {
  if (!events_ || !events_->send(std::move(event))) {
    log::debug(kModule, "No event loop for the connection event");
  }
}

std::uint32_t Connections::add(std::shared_ptr<Responder> responder) {
  std::lock_guard lock(mutex_);
  // The id is set under the lock and before the responder joins the list, so a lookup cannot meet
  // one without its number.
  responder->id_ = next_id_++;
  responders_.push_back(responder);
  return responder->id_;
}

std::uint32_t Connections::add_external(std::string uri, void* user_data,
                                        ExternalResponder::Callback callback) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id =
      add(std::make_shared<ExternalResponder>(std::move(uri), user_data, callback));
  log::info(kModule, "Add external connection {}", id);
  post(Event::connection_started_message(id));
  return id;
}

void Connections::remove_external(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  log::debug(kModule, "remove_external: {}", id);
  for (std::size_t index = 0; index < responders_.size(); ++index) {
    if (responders_[index]->id() != id) continue;
    log::debug(kModule, "remove_external: index={}", index);
    const auto removed = responders_[index];
    responders_.erase(responders_.begin() + static_cast<std::ptrdiff_t>(index));
    log::debug(kModule, "remove_external: removed {}", id);
    post(Event::connection_closed_message(id, next_id_ - 1));
    removed->hang_up();
    return;
  }
  log::warn(kModule, "remove_external - connection not found");
}

// Unlike remove_external, this posts no event; the caller learns the outcome from the result.
bool Connections::close(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  for (std::size_t index = 0; index < responders_.size(); ++index) {
    if (responders_[index]->id() != id) continue;
    log::info(kModule, "Close connection {} at index {}", id, index);
    responders_.erase(responders_.begin() + static_cast<std::ptrdiff_t>(index));
    log::info(kModule, "  Num connections: {}", responders_.size());
    return true;
  }
  log::info(kModule, "Close connection {} - not found", id);
  return false;
}

std::uint32_t Connections::connection_count() {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(responders_.size());
}

json Connections::connection_list() {
  return connection_list(std::numeric_limits<std::uint32_t>::max());
}

json Connections::connection_list(std::uint32_t up_to) {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const auto& responder : responders_) {
    // Registration order is id order: the rest came later.
    if (responder->id() > up_to) break;
    list.push_back({{"id", responder->id()}, {"uri", responder->uri()}});
  }
  return list;
}

std::uint32_t Connections::newest_id() {
  std::lock_guard lock(mutex_);
  return next_id_ - 1;
}

std::shared_ptr<Responder> Connections::find(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& responder : responders_) {
    if (responder->id() == id) return responder;
  }
  return nullptr;
}

template <class Write>
std::uint32_t Connections::for_each_target(std::uint32_t id, Write&& write) {
  std::lock_guard lock(mutex_);
  if (id != 0) {
    // Most messages answer one client: hold just that one, not a copy of the whole list.
    const auto target = find(id);
    // The shared pointer keeps the responder alive even if its callback closes the connection
    // during the write.
    return target && write(*target) ? 1 : 0;
  }
  // A host callback may register or remove connections while we deliver: walk a copy.
  const auto targets = responders_;
  std::uint32_t written = 0;
  // One removed during delivery is still written to, and one added meanwhile is not.
  for (const auto& responder : targets) {
    if (id != 0 && responder->id() != id) continue;
    if (write(*responder)) ++written;
  }
  return written;
}

std::uint32_t Connections::process_message(std::uint32_t id, const Message& message) {
  auto line = std::make_shared<std::string>(Message::to_string(message.value));
  line->push_back('\n');
  return send_line(id, std::move(line));
}

std::uint32_t Connections::send_message(std::uint32_t id, std::string_view text) {
  auto line = std::make_shared<std::string>();
  line->reserve(text.size() + 1);
  line->append(text);
  line->push_back('\n');
  return send_line(id, std::move(line));
}

std::uint32_t Connections::send_line(std::uint32_t id, std::shared_ptr<const std::string> line) {
  return for_each_target(id, [&](Responder& r) { return r.send_line(line); });
}

std::uint32_t Connections::send_binary(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  return for_each_target(id, [&](Responder& r) {
    // Basic responders are passed over and not counted: with three clients, one of them Basic, a
    // broadcast returns at most 2.
    return r.kind() != ResponderKind::Basic && r.send_binary(bytes);
  });
}

}  // namespace bk
