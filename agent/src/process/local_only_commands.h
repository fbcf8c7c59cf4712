// The commands only a client on this machine may send while "lan_access" is "ui": those
// that read or write files outside the agent's own folders, start programs or reprogram
// devices. Some names are limited only with a parameter that does so ("ajax" reading a
// file or listing a folder, "document" running a post-processing program, "locale"
// installing a file).
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bk {

struct LocalOnlyCommand {
  std::string_view name;
  // Limited only when params has one of these members; empty: always limited.
  std::span<const std::string_view> with_members;
};

// The whole list, in a fixed order.
std::span<const LocalOnlyCommand> local_only_commands();

// True when name with these parameters is one of them.
[[nodiscard]] bool is_local_only(std::string_view name, const nlohmann::json& params);

}  // namespace bk
