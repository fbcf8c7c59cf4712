// Gun motion: "gm", "startgm", "stopgm", "capturegm", "zerogm". Keeps the clients that
// want samples and the registered motion device, and relays requests between them and
// the trigger connections.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "process/command_table.h"

namespace bk {

class TriggerManager;

class MotionCommands {
 public:
  explicit MotionCommands(const TriggerManager& triggers) : triggers_(triggers) {}
  void register_into(CommandTable& table);

 private:
  // A closed connection is neither a sample client nor the device any more.
  void forget(std::uint32_t id);

  CommandResult gun_motion_start(CommandContext& context);
  CommandResult gun_motion_stop(CommandContext& context);
  CommandResult capture_gun_motion(CommandContext& context);
  CommandResult zero_gun_motion(CommandContext& context);
  CommandResult gun_motion(CommandContext& context);
  // Sends {"response": name} to every active trigger connection.
  void relay_trigger_message(const CommandContext& context, std::string_view name);

  const TriggerManager& triggers_;
  std::deque<std::uint32_t> motion_clients_;
  std::deque<std::uint32_t> motion_devices_;
  std::vector<LifecycleHooks::Registration> hooks_;
};

}  // namespace bk
