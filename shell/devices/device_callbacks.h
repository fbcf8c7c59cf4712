// The callback types through which the device watchers reach their host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bk::shell {

// Hands a JSON request text to the agent as coming from the given connection (the host
// wires this to bkagent_send_request).
using RequestSink = std::function<void(std::uint32_t connection, const std::string& request_json)>;

// One finished log line.
using LogSink = std::function<void(std::string_view line)>;

// Runs the action once, after the delay, on the caller's thread of events.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> action)>;

}  // namespace bk::shell
