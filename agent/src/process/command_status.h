// How a command handler ended; the event loop turns everything but Done into an
// "agenterror" reply to the sender, with the reason when the handler knows one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bk {

enum class CommandStatus : std::uint8_t {
  Done,
  NotImplemented,     // answered as for an unknown command
  MissingParameters,  // a required parameter is absent
  InvalidParameter,   // a parameter has the wrong type or value
  Failed,             // anything else went wrong
};

// A handler's outcome: a status with an optional reason (a sentence for the requester), or
// none for handlers that answer (or stay silent, or hand the work on) by themselves.
class [[nodiscard]] CommandResult {
 public:
  CommandResult() = default;
  CommandResult(std::nullopt_t) {}
  CommandResult(CommandStatus status) : status_(status) {}
  CommandResult(CommandStatus status, std::string reason)
      : status_(status), reason_(std::move(reason)) {}

  explicit operator bool() const { return status_.has_value(); }
  bool has_value() const { return status_.has_value(); }
  CommandStatus operator*() const { return *status_; }
  // Empty when the handler gave none.
  const std::string& reason() const { return reason_; }

  friend bool operator==(const CommandResult& result, CommandStatus status) {
    return result.status_ == status;
  }
  friend bool operator==(const CommandResult& result, std::nullopt_t) { return !result.status_; }

 private:
  std::optional<CommandStatus> status_;
  std::string reason_;
};

// "unknown error" with what went wrong.
inline CommandResult failed(std::string reason) {
  return {CommandStatus::Failed, std::move(reason)};
}

}  // namespace bk
