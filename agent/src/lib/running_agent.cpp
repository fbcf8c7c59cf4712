/*
 * Holds the process-wide link between host calls and the event loop. One mutex guards both fields:
 * attach sets them, detach clears them, and post and registry copy them out.
 */
#include "lib/running_agent.h"

#include <mutex>

#include "platform/log.h"

namespace bk::running_agent {
namespace {

constexpr std::string_view kModule = "lib";

struct Hook {
  std::mutex mutex;
  EventSender events;
  std::shared_ptr<Connections> registry;
};

// Never destroyed: a host thread may still call in while the process exits.
Hook& hook() {
  static Hook* const instance = new Hook();
  return *instance;
}

}  // namespace

void attach(EventSender events, std::shared_ptr<Connections> registry) {
  std::lock_guard lock(hook().mutex);
  hook().events = std::move(events);
  hook().registry = std::move(registry);
}

void detach() {
  std::lock_guard lock(hook().mutex);
  hook().events = nullptr;
  hook().registry = nullptr;
}

void post(Event event) {
  // Copied out so that send runs without the mutex and cannot hold up attach or detach. The loop
  // may therefore close its channel in between, which send reports as false.
  EventSender events;
  {
    std::lock_guard lock(hook().mutex);
    events = hook().events;
  }
  if (!events) {
    log::debug(kModule, "No EVENT_LOOP_CHANNELS set :-(  Too quick?");
    return;
  }
  if (!events->send(std::move(event))) {
    log::debug(kModule, "post_event error sending on a closed channel");
  }
}

std::shared_ptr<Connections> registry() {
  std::lock_guard lock(hook().mutex);
  return hook().registry;
}

}  // namespace bk::running_agent
