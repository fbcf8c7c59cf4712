// Messages from the agent's threads on their way to the bridges on the main thread. The
// agent gets a token as each connection's context, never a pointer: a message that
// arrives after its window has gone finds no bridge and is dropped.
#pragma once

#include <cstdint>
#include <functional>

#include "agent_bridge.h"

namespace bk::shell {

// Main thread only.
void* register_bridge(AgentBridge& bridge);
void unregister_bridge(void* token);

// The host interface's connection callback: any thread; queues the message in order.
void deliver_from_agent(std::uint32_t connection_id, void* token, const char* data,
                        std::int32_t length);

// The ready callback of the agent's start: the text goes to that bridge's page, and the
// ready listener runs.
void ready_from_agent(const char* json, void* token);

// Runs on the main thread once the agent is ready (main thread only; empty to stop).
void set_ready_listener(std::function<void()> listener);

}  // namespace bk::shell
