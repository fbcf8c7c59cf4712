/*
 * Compares the new membership with the known members by uuid; a member whose address is unchanged
 * appears in none of the three lists.
 */
#include "server/peers/membership_diff.h"

#include <set>

namespace bk::peers {

MembershipDiff diff_membership(const std::string& own_uuid,
                               const std::map<std::string, std::optional<MemberAddress>>& known,
                               const nlohmann::json& membership) {
  MembershipDiff diff;
  std::set<std::string> listed;
  if (membership.is_object()) {
    for (const auto& [uuid, info] : membership.items()) {
      const auto address = resolve_addr(own_uuid, uuid, info);
      if (!address) continue;
      listed.insert(uuid);
      const auto current = known.find(uuid);
      if (current == known.end()) {
        diff.added.push_back(uuid);
      } else if (current->second && !(*current->second == *address)) {
        diff.replaced.push_back(uuid);
      }
    }
  }
  // If the membership is not an object, listed is still empty and every known member is reported
  // as removed.
  for (const auto& [uuid, address] : known) {
    if (!listed.contains(uuid)) diff.removed.push_back(uuid);
  }
  return diff;
}

}  // namespace bk::peers
