// The agent that bkagent_start_servers runs, as the other host functions reach it. The
// host interface is a set of free C functions, so this is the process's one global
// hook; everything below it is handed its senders.
#pragma once

#include <memory>

#include "common/event.h"

namespace bk {

class Connections;

namespace running_agent {

// Set while the event loop runs.
void attach(EventSender events, std::shared_ptr<Connections> registry);
void detach();

// Posts to the running event loop; logged and dropped when there is none.
void post(Event event);
// The running server's connections; null when there is none.
std::shared_ptr<Connections> registry();

}  // namespace running_agent
}  // namespace bk
