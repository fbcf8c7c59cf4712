/*
 * Copies each message on the calling thread into a mutex-guarded queue, which drain empties on the
 * main loop, looking up the bridge behind each token. At most one drain waits at a time, so a
 * burst is delivered as a batch in arrival order. A message with a connection number goes to
 * deliver; one without runs the ready listener, then goes to incoming.
 */
#include "agent_inbox.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "glib_tasks.h"

namespace bk::shell {

namespace {

struct Delivery {
  std::uintptr_t token = 0;
  std::optional<std::uint32_t> connection;  // none: the start-up ready text
  std::string data;
  std::int32_t length = -1;
};

// Main thread only.
std::map<std::uintptr_t, AgentBridge*>& bridges() {
  static std::map<std::uintptr_t, AgentBridge*> table;
  return table;
}
// Raised before use, so the first token is 1 and does not turn into a null context.
std::uintptr_t last_token = 0;
std::function<void()> ready_listener;

// Filled by the agent's threads, emptied by one queued task on the main thread.
std::mutex inbox_mutex;
std::deque<Delivery> inbox;
bool drain_queued = false;

void drain() {
  std::deque<Delivery> batch;
  {
    // The flag is cleared under the same lock as the swap, so a message posted later queues a new
    // drain. Bridges run after the lock is released.
    std::lock_guard lock(inbox_mutex);
    batch.swap(inbox);
    drain_queued = false;
  }
  for (Delivery& delivery : batch) {
    if (!delivery.connection && ready_listener) {
      const auto listener = ready_listener;  // it may replace itself
      listener();
    }
    // Looked up for each message, since handling an earlier one may have unregistered the bridge.
    const auto it = bridges().find(delivery.token);
    if (it == bridges().end()) continue;
    if (delivery.connection) {
      it->second->deliver(*delivery.connection, delivery.data, delivery.length);
    } else {
      it->second->incoming(delivery.data, true);
    }
  }
}

void post(Delivery delivery) {
  std::lock_guard lock(inbox_mutex);
  inbox.push_back(std::move(delivery));
  if (drain_queued) return;
  drain_queued = true;
  run_on_main(drain);
}

}  // namespace

void* register_bridge(AgentBridge& bridge) {
  const std::uintptr_t token = ++last_token;
  bridges()[token] = &bridge;
  return reinterpret_cast<void*>(token);
}

void set_ready_listener(std::function<void()> listener) { ready_listener = std::move(listener); }

void unregister_bridge(void* token) { bridges().erase(reinterpret_cast<std::uintptr_t>(token)); }

void deliver_from_agent(std::uint32_t connection_id, void* token, const char* data,
                        std::int32_t length) {
  if (token == nullptr || data == nullptr) return;
  // A negative length means the text ends at its null byte.
  std::string copy = length < 0 ? std::string(data) : std::string(data, static_cast<std::size_t>(length));
  post(Delivery{reinterpret_cast<std::uintptr_t>(token), connection_id, std::move(copy), length});
}

void ready_from_agent(const char* json, void* token) {
  if (token == nullptr || json == nullptr) return;
  post(Delivery{reinterpret_cast<std::uintptr_t>(token), std::nullopt, json, -1});
}

}  // namespace bk::shell
