// Reaching a member behind another router: both sides ask the relay for the pair, and
// the relay tells each the other's address.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>

#include "platform/sockets.h"

namespace bk::peers {

struct HolePunchTiming {
  int attempts = 10;
  std::chrono::milliseconds reply_wait{5000};
  std::chrono::milliseconds pause{1000};
};

// A UDP socket connected to the member, or why not (including "unreachable" once the
// attempts are used up, and "stopped" when the agent stops meanwhile).
[[nodiscard]] std::expected<net::UniqueFd, std::string> new_hole_punched(
    const net::Endpoint& relay, const std::string& pair_ident, std::stop_token stop,
    const HolePunchTiming& timing = {});

}  // namespace bk::peers
