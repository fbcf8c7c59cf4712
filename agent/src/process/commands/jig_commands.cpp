#include "process/commands/jig_commands.h"

#include <limits>

#include "common/json_helper.h"
#include "common/overloaded.h"
#include "platform/log.h"
#include "process/worker_command.h"
#include "vorn/jig_line.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "process::commands::jig";

nlohmann::json jig_event(std::string_view event) {
  return {{"response", "jig"}, {"action", "event"}, {"event", event}};
}

}  // namespace

// Any text under "connect" will do, even an empty one; its content is not read. A "connect" that
// is not a text falls through to "state".
JigRequest parse_jig_request(const nlohmann::json& params) {
  if (params.is_object()) {
    const auto connect = params.find("connect");
    if (connect != params.end() && connect->is_string()) return JigConnectRequest{};
  }
  // A number wider than 32 bits is not a state word (not its low bits either).
  if (params.is_object()) {
    // Checked before the 32-bit read: 4294967296, whose low 32 bits are 0, is refused instead of
    // being taken for state 0.
    const auto state = params.find("state");
    if (state != params.end() && state->is_number_unsigned() &&
        state->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return JigMissingParameters{};
    }
  }
  if (const auto state = json_helper::get_u32_opt(params, "state")) return JigStateRequest{*state};
  return JigMissingParameters{};
}

JigCommands::JigCommands(vorn::JigPortOptions ports)
    : jig_(vorn::jig_port_finder(std::move(ports)), vorn::open_jig_line) {}

void JigCommands::register_into(CommandTable& table) {
  table.add("jig", CommandTable::member(this, &JigCommands::jig_command));
  // What runs ends at its next step and tells its requester; the rest is answered as stopped.
  hooks_.push_back(table.hooks().add(Lifecycle::Stopping, [this](auto&, auto&) { worker_.stop(); }));
}

void JigCommands::tell_if_lost(const CommandContext& context) {
  if (jig_.take_lost()) context.broadcast(jig_event("disconnected"));
}

CommandResult JigCommands::jig_command(CommandContext& context) {
  return std::visit(
      Overloaded{
          [&](JigConnectRequest) -> CommandResult {
            // The probe may wait seconds for a jig that is not there.
            return hand_to(worker_, context, [this](CommandContext& own, std::stop_token stop) {
              const auto connected = jig_.connect(stop);
              tell_if_lost(own);
              if (!connected) {
                auto answer = jig_event("connect_failed");
                answer["err"] = connected.error().description;
                own.reply(std::move(answer));
              } else {
                own.reply(jig_event("connected"));
              }
              return CommandStatus::Done;
            });
          },
          [&](JigStateRequest request) -> CommandResult {
            // After a connect still probing, never beside it.
            return hand_to(worker_, context, [this, request](CommandContext& own, std::stop_token) {
              log::info(kModule, "Set jig state: {}", vorn::jig_state_text(request.state));
              if (const auto written = jig_.set_state(request.state); !written) {
                log::debug(kModule, "jig state not written: {}", written.error().description);
                tell_if_lost(own);
                return failed("the jig state was not written: " + written.error().description);
              }
              return CommandResult(CommandStatus::Done);
            });
          },
          [](JigMissingParameters) -> CommandResult { return CommandStatus::MissingParameters; },
      },
      parse_jig_request(context.params()));
}

}  // namespace bk
