#include "shell_failure.h"

#include <algorithm>

#include <fmt/format.h>

#include "bkagent.h"

namespace bk::shell {

namespace {

constexpr std::uint16_t kHttpPort = 11711;
constexpr std::uint16_t kWebSocketPort = 11772;

bool is_agent(const PortHolder& holder) { return holder.program == "bkagent" || holder.program == "bkshell"; }

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The folder a running agent or shell was given with --data, when it was.
std::optional<std::string> data_option(const PortHolder& holder) {
  const auto& words = holder.command_line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--data" && i + 1 < words.size()) return words[i + 1];
    if (words[i].starts_with("--data=")) return words[i].substr(7);
  }
  return std::nullopt;
}

std::string port_name(std::uint16_t port) {
  return port == kHttpPort ? fmt::format("{} (the page's HTTP port)", port)
                           : fmt::format("{} (the WebSocket port)", port);
}

std::string our_data_folder(const std::filesystem::path& folder) {
  return fmt::format("This window's agent uses the data folder {}.", folder.string());
}

}  // namespace

std::optional<std::uint16_t> port_of_start_error(int error) {
  if (error == BKAGENT_ERROR_HTTP) return kHttpPort;
  if (error == BKAGENT_ERROR_WEBSOCKET) return kWebSocketPort;
  return std::nullopt;
}

ShellFailure agent_start_failure(int error, const std::optional<PortHolder>& holder,
                                 const std::filesystem::path& data_folder) {
  const auto port = port_of_start_error(error);
  if (!port) {
    return {"The agent could not start",
            {fmt::format("The agent inside this window stopped at its start with error {}.", error),
             our_data_folder(data_folder), "Quit, then start the program again."},
            {FailureAction::Quit, FailureAction::Retry}};
  }
  if (holder && is_agent(*holder)) {
    const auto theirs = data_option(*holder);
    return {"Another agent is already running",
            {fmt::format("Port {} is held by {} (process {}: {}).", port_name(*port), holder->program,
                         holder->pid, joined(holder->command_line)),
             theirs ? fmt::format("The running agent uses the data folder {}.", *theirs)
                    : std::string("The running agent uses its default data folder."),
             our_data_folder(data_folder),
             "Use the running agent to work with it and its data, or stop it (for the systemd user "
             "unit: systemctl --user stop bkagent.service) and retry."},
            {FailureAction::UseRunningAgent, FailureAction::Retry, FailureAction::Quit}};
  }
  const std::string who = holder ? fmt::format("is held by {} (process {}: {})", holder->program, holder->pid,
                                               joined(holder->command_line))
                                 : std::string("is in use by a program that could not be found (it may belong to "
                                               "another user)");
  return {"The agent could not start",
          {fmt::format("Port {} {}.", port_name(*port), who), our_data_folder(data_folder),
           "Stop that program, then retry."},
          {FailureAction::Retry, FailureAction::Quit}};
}

ShellFailure agent_start_timeout(std::chrono::seconds limit, const std::filesystem::path& data_folder) {
  return {"The agent did not start",
          {fmt::format("The agent inside this window was not ready after {} seconds.", limit.count()),
           our_data_folder(data_folder), "Quit, then start the program again."},
          {FailureAction::Quit}};
}

ShellFailure page_load_timeout(const std::string& url, std::chrono::seconds limit,
                               const std::filesystem::path& data_folder) {
  return {"The page did not load",
          {fmt::format("The page {} did not load within {} seconds: its server does not answer.", url,
                       limit.count()),
           our_data_folder(data_folder), "Retry to load it again."},
          {FailureAction::Retry, FailureAction::Quit}};
}

std::string failure_log_line(const ShellFailure& failure) {
  std::string line = failure.title + ":";
  for (const auto& fact : failure.facts) line += " " + fact;
  return line;
}

std::optional<FailureAction> decode_failure_action(std::string_view text) {
  if (text == "quit") return FailureAction::Quit;
  if (text == "retry") return FailureAction::Retry;
  if (text == "use-agent") return FailureAction::UseRunningAgent;
  return std::nullopt;
}

}  // namespace bk::shell
