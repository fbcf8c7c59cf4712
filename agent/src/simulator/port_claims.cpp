/*
 * Keeps one process-wide table from token to path and holder, guarded by its mutex; a claim adds
 * an entry, carries its token through moves and removes the entry by it, so two claims on one path
 * stay separate.
 */
#include "simulator/port_claims.h"

#include <map>
#include <mutex>
#include <utility>

namespace bk {

namespace {

struct Hold {
  std::string path;
  PortHolder holder;
};

struct Registry {
  std::mutex mutex;
  // Counting starts at 1 because a claim with token 0 holds nothing.
  std::uint64_t next_token = 1;
  std::map<std::uint64_t, Hold> holds;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

PortClaim::PortClaim(std::string path, PortHolder holder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  token_ = r.next_token++;
  r.holds.emplace(token_, Hold{std::move(path), holder});
}

PortClaim::PortClaim(PortClaim&& other) noexcept : token_(std::exchange(other.token_, 0)) {}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    release();
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

PortClaim::~PortClaim() { release(); }

void PortClaim::release() {
  if (token_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.holds.erase(std::exchange(token_, 0));
}

std::optional<PortHolder> port_holder(const std::string& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<PortHolder> found;
  for (const auto& [token, hold] : r.holds) {
    if (hold.path != path) continue;
    // A jig settles the answer at once; a head is only remembered, since a jig may follow.
    if (hold.holder == PortHolder::Jig) return PortHolder::Jig;
    found = PortHolder::Head;
  }
  return found;
}

}  // namespace bk
