// The agent that run_agent runs, as the host functions reach it. The host interface is a
// set of free C functions, so this is the process's one global hook: while an agent runs,
// the functions post to it; before it starts, what they hand in is kept here for its
// options. Everything below it is handed its senders and settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event.h"
#include "platform/object_store.h"
#include "simulator/trigger.h"

namespace bk {

class Connections;

namespace running_agent {

// What the host functions reach of a running agent.
struct Agent {
  EventSender events;
  std::shared_ptr<Connections> registry;
  TriggerStorePtr triggers;
  ObjectStore objects;
};

// What the host handed in before an agent started.
struct HostSettings {
  std::optional<std::string> devices;
  std::vector<LocalTrigger> local_triggers;
};

// Takes what the host handed in so far, for the options of the agent about to start.
[[nodiscard]] HostSettings take_host_settings();
// Set while the event loop runs; what the host handed in since take_host_settings goes
// to the agent now.
void attach(Agent agent);
void detach();

// Posts to the running event loop; logged and dropped when there is none.
void post(Event event);
// The running server's connections; null when there is none.
std::shared_ptr<Connections> registry();
// The running agent's object store; none when no agent runs.
std::optional<ObjectStore> objects();

// The host's device list: posted to the running agent, else kept for the next one.
void set_devices(std::string text);
// A local trigger: into the running agent's trigger list, else kept for the next agent.
void add_local_trigger(LocalTrigger trigger);
void remove_local_trigger(std::uint32_t connection);

}  // namespace running_agent
}  // namespace bk
