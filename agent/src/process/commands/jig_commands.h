// The Vorn test jig's command "jig": connect to the jig, then write state words to it.
// The area owns the agent's one jig and the worker its operations run on. A jig that
// goes away is announced to every client as {"response":"jig","action":"event",
// "event":"disconnected"}.
#pragma once

#include <vector>

#include <cstdint>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/device_worker.h"
#include "process/command_table.h"
#include "process/lifecycle_hooks.h"
#include "vorn/jig.h"
#include "vorn/jig_ports.h"

namespace bk {

struct JigConnectRequest {};
struct JigStateRequest {
  std::uint32_t state = 0;
};
// Neither a text "connect" nor a u32 "state": the parameters are missing.
struct JigMissingParameters {};
using JigRequest = std::variant<JigConnectRequest, JigStateRequest, JigMissingParameters>;

// "connect" wins over "state" when both are there.
[[nodiscard]] JigRequest parse_jig_request(const nlohmann::json& params);

class JigCommands {
 public:
  // The jig is looked for on the adapters the system lists and on ports (vorn/jig_ports.h).
  explicit JigCommands(vorn::JigPortOptions ports);
  void register_into(CommandTable& table);

 private:
  CommandResult jig_command(CommandContext& context);
  // Every client hears that a jig which was connected has gone.
  void tell_if_lost(const CommandContext& context);

  vorn::Jig jig_;
  std::vector<LifecycleHooks::Registration> hooks_;
  // The jig's operations, in order; declared last so it stops before the jig goes.
  DeviceWorker worker_{"jig"};
};

}  // namespace bk
