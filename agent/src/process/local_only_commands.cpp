/*
 * Looks a command up by name in one constant table and, for some names, checks its parameters too;
 * the list function exposes that same table.
 */
#include "process/local_only_commands.h"

#include <algorithm>

namespace bk {
namespace {

constexpr std::string_view kFileOrFolder[] = {"file", "dir"};
constexpr std::string_view kPostProcessing[] = {"post"};
constexpr std::string_view kInstall[] = {"install"};

constexpr LocalOnlyCommand kLocalOnly[] = {
    // Files outside the agent's folders.
    {"ajax", kFileOrFolder},
    {"fetch", {}},
    {"saveas", {}},
    {"migrate", {}},
    {"support", {}},
    {"locale", kInstall},
    // Programs.
    {"projection", {}},
    {"document", kPostProcessing},
    {"simdriver", {}},
    // Reprogramming devices.
    {"simfirmware", {}},
    {"imager", {}},
    {"simwrite", {}},
    {"simcalibrate", {}},
    {"simprovision", {}},
    {"jig", {}},
};

}  // namespace

std::span<const LocalOnlyCommand> local_only_commands() { return kLocalOnly; }

bool is_local_only(std::string_view name, const nlohmann::json& params) {
  const auto entry = std::ranges::find(kLocalOnly, name, &LocalOnlyCommand::name);
  if (entry == std::end(kLocalOnly)) return false;
  if (entry->with_members.empty()) return true;
  // Presence is enough, whatever the member's value: "ajax" with {"dir": null} is limited, with {}
  // it is not. Parameters that are not an object have no members, so here they give false.
  return params.is_object() && std::ranges::any_of(entry->with_members, [&](std::string_view member) {
           return params.contains(member);
         });
}

}  // namespace bk
