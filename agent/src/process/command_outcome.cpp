#include "process/command_outcome.h"

#include "common/secrets.h"
#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::event_loop";

json command_name_or_null(const json& params) {
  const auto cmd = params.find("cmd");
  return cmd == params.end() ? json(nullptr) : *cmd;
}

}  // namespace

json agent_error_reply(const json& params, CommandStatus status, const std::string& reason) {
  json reply;
  switch (status) {
    case CommandStatus::Done:
      return nullptr;
    case CommandStatus::NotImplemented:
      reply = {{"msg", "command not implemented"}, {"command", params}};
      break;
    case CommandStatus::MissingParameters:
      reply = {{"msg", "missing parameters"}, {"command", params}};
      break;
    case CommandStatus::InvalidParameter:
      reply = {{"msg", "invalid parameter"}, {"command", command_name_or_null(params)}};
      break;
    case CommandStatus::Failed:
      reply = {{"msg", "unknown error"}, {"command", command_name_or_null(params)}};
      break;
  }
  reply["response"] = "agenterror";
  if (!reason.empty()) reply["reason"] = reason;
  return reply;
}

void report_outcome(const ServerLink& server, std::uint32_t source, const json& params,
                    const CommandResult& result) {
  if (!result || *result == CommandStatus::Done) return;
  switch (*result) {
    case CommandStatus::Done:
      return;
    case CommandStatus::NotImplemented:
      log::debug(kModule, "Command not implemented: {}", Redacted{params});
      break;
    case CommandStatus::MissingParameters:
      log::debug(kModule, "Parameters missing in: {}", Redacted{params});
      break;
    case CommandStatus::InvalidParameter:
      log::debug(kModule, "Invalid parameters in: {}", command_name_or_null(params));
      break;
    case CommandStatus::Failed:
      log::debug(kModule, "Error in command: {}", command_name_or_null(params));
      break;
  }
  if (!result.reason().empty()) log::debug(kModule, "... because {}", result.reason());
  (void)server.reply(source, agent_error_reply(params, *result, result.reason()));
}

}  // namespace bk
