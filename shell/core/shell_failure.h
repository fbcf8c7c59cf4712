// What the shell tells the user when the agent's page cannot show: the agent did not
// start, another agent holds its ports, or the page did not load in time. Each failure
// says what happened in plain words and which actions the user has.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port_holder.h"

namespace bk::shell {

enum class FailureAction { Quit, Retry, UseRunningAgent };

struct ShellFailure {
  std::string title;
  std::vector<std::string> facts;  // one paragraph each
  std::vector<FailureAction> actions;
};

// The agent's start returned error (bkagent.h's codes); holder is whoever listens on the
// port that error names, when it could be found.
[[nodiscard]] ShellFailure agent_start_failure(int error, const std::optional<PortHolder>& holder,
                                               const std::filesystem::path& data_folder);

// The port an error code of the agent's start is about; none for the others.
[[nodiscard]] std::optional<std::uint16_t> port_of_start_error(int error);

// The agent neither started nor failed within limit.
[[nodiscard]] ShellFailure agent_start_timeout(std::chrono::seconds limit, const std::filesystem::path& data_folder);

// url did not finish loading within limit.
[[nodiscard]] ShellFailure page_load_timeout(const std::string& url, std::chrono::seconds limit,
                                             const std::filesystem::path& data_folder);

// The title and facts on one line, for the log.
[[nodiscard]] std::string failure_log_line(const ShellFailure& failure);

// The action a failure page's button posted ("quit", "retry", "use-agent").
[[nodiscard]] std::optional<FailureAction> decode_failure_action(std::string_view text);

}  // namespace bk::shell
