// What a new membership changes against the members this agent knows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/peers/member_address.h"

namespace bk::peers {

struct MembershipDiff {
  // New members, and members whose address or port moved (their old connection goes).
  std::vector<std::string> added;
  std::vector<std::string> replaced;
  // Known members the membership no longer lists.
  std::vector<std::string> removed;
  bool operator==(const MembershipDiff&) const = default;
};

// known: each member with the address its membership entry gave (none for a member that
// reached this agent directly, whose address is not compared). Entries this agent cannot reach (its own, malformed) neither add nor keep a member.
[[nodiscard]] MembershipDiff diff_membership(const std::string& own_uuid,
                                             const std::map<std::string, std::optional<MemberAddress>>& known,
                                             const nlohmann::json& membership);

}  // namespace bk::peers
