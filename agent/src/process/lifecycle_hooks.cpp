#include "process/lifecycle_hooks.h"

#include <algorithm>

namespace bk {

LifecycleHooks::Registration LifecycleHooks::add(Lifecycle point, LifecycleHook hook) {
  const std::uint64_t cookie = next_cookie_++;
  entries_.push_back({cookie, point, std::move(hook)});
  return Registration(*this, cookie);
}

void LifecycleHooks::run(const LifecycleEvent& event, const ServerLink& server) const {
  for (const Entry& entry : entries_) {
    if (entry.point == event.point) entry.hook(event, server);
  }
}

void LifecycleHooks::remove(std::uint64_t cookie) {
  std::erase_if(entries_, [cookie](const Entry& entry) { return entry.cookie == cookie; });
}

}  // namespace bk
