// LifecycleHooks: what the command areas want done at the points of the agent's life the
// event loop passes through (a connection closed, the devices stopped, ...). An area adds
// its hooks when it registers its commands and keeps the registrations, which take the
// hooks out again when the area goes; the loop runs the hooks of a point in the order
// they were added, without knowing what they do.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "process/server_link.h"

namespace bk {

enum class Lifecycle : std::uint8_t {
  // A client connection ended; the event names it and says whether it was a trigger's.
  ConnectionClosed,
  // The host asked to close every device (bkagent_stop_servers); the loop runs on.
  DevicesStopped,
  // The host is closing the agent (bkagent_close); the loop ends after the hooks.
  Closing,
  // A search for devices at start, before the servers serve (the host's scan flag).
  DeviceSearch,
  // The host's device check: search, then tell every client what is there.
  DeviceCheck,
  // A device reported that its link ended; its owner lets go of the link.
  LinkEnded,
  // The loop is ending, however it was stopped: device work that runs ends at its next
  // step and the devices close, while the servers can still tell the requesters.
  Stopping,
};

struct LifecycleEvent {
  Lifecycle point;
  // ConnectionClosed only.
  std::uint32_t connection = 0;
  bool trigger_connection = false;
};

// server: where a hook's answers go.
using LifecycleHook = std::function<void(const LifecycleEvent& event, const ServerLink& server)>;

class LifecycleHooks {
 public:
  // Keeps one hook in the list; destroying it takes the hook out. The list must outlive it.
  class Registration {
   public:
    Registration(LifecycleHooks& hooks, std::uint64_t cookie) : hooks_(&hooks), cookie_(cookie) {}
    Registration(Registration&& other) noexcept
        : hooks_(std::exchange(other.hooks_, nullptr)), cookie_(other.cookie_) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      if (hooks_ != nullptr) hooks_->remove(cookie_);
    }

   private:
    LifecycleHooks* hooks_;
    std::uint64_t cookie_;
  };

  LifecycleHooks() = default;
  LifecycleHooks(const LifecycleHooks&) = delete;
  LifecycleHooks& operator=(const LifecycleHooks&) = delete;

  [[nodiscard]] Registration add(Lifecycle point, LifecycleHook hook);
  // Runs the hooks of event.point; a hook must not add or remove hooks.
  void run(const LifecycleEvent& event, const ServerLink& server) const;

 private:
  struct Entry {
    std::uint64_t cookie;
    Lifecycle point;
    LifecycleHook hook;
  };
  void remove(std::uint64_t cookie);

  std::vector<Entry> entries_;
  std::uint64_t next_cookie_ = 1;
};

}  // namespace bk
