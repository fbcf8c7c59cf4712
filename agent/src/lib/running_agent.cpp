#include "lib/running_agent.h"

#include <algorithm>
#include <mutex>

#include "platform/log.h"

namespace bk::running_agent {
namespace {

constexpr std::string_view kModule = "lib";

struct Hook {
  std::mutex mutex;
  std::optional<Agent> agent;
  HostSettings pending;
};

// Never destroyed: a host thread may still call in while the process exits.
Hook& hook() {
  static Hook* const instance = new Hook();
  return *instance;
}

Event device_list_event(std::string text) {
  return Event::internal_message(std::move(text), InternalKind::DeviceList);
}

void send(const EventSender& events, Event event) {
  if (!events->send(std::move(event))) {
    log::debug(kModule, "post_event error sending on a closed channel");
  }
}

}  // namespace

HostSettings take_host_settings() {
  std::lock_guard lock(hook().mutex);
  return std::exchange(hook().pending, {});
}

void attach(Agent agent) {
  std::lock_guard lock(hook().mutex);
  HostSettings late = std::exchange(hook().pending, {});
  if (late.devices) send(agent.events, device_list_event(std::move(*late.devices)));
  for (const auto& trigger : late.local_triggers) {
    (void)TriggerManager::add_local_trigger(trigger, agent.triggers);
  }
  hook().agent = std::move(agent);
}

void detach() {
  std::lock_guard lock(hook().mutex);
  hook().agent.reset();
}

void post(Event event) {
  EventSender events;
  {
    std::lock_guard lock(hook().mutex);
    if (hook().agent) events = hook().agent->events;
  }
  if (!events) {
    log::debug(kModule, "No EVENT_LOOP_CHANNELS set :-(  Too quick?");
    return;
  }
  send(events, std::move(event));
}

std::shared_ptr<Connections> registry() {
  std::lock_guard lock(hook().mutex);
  return hook().agent ? hook().agent->registry : nullptr;
}

std::optional<ObjectStore> objects() {
  std::lock_guard lock(hook().mutex);
  if (!hook().agent) return std::nullopt;
  return hook().agent->objects;
}

void set_devices(std::string text) {
  std::lock_guard lock(hook().mutex);
  if (hook().agent) {
    send(hook().agent->events, device_list_event(std::move(text)));
  } else {
    hook().pending.devices = std::move(text);
  }
}

void add_local_trigger(LocalTrigger trigger) {
  std::lock_guard lock(hook().mutex);
  if (hook().agent) {
    (void)TriggerManager::add_local_trigger(trigger, hook().agent->triggers);
  } else {
    hook().pending.local_triggers.push_back(std::move(trigger));
  }
}

void remove_local_trigger(std::uint32_t connection) {
  std::lock_guard lock(hook().mutex);
  if (hook().agent) {
    TriggerManager::remove_local_trigger(connection, hook().agent->triggers);
    return;
  }
  auto& pending = hook().pending.local_triggers;
  const auto found = std::ranges::find(pending, connection, &LocalTrigger::connection);
  if (found != pending.end()) pending.erase(found);
}

}  // namespace bk::running_agent
