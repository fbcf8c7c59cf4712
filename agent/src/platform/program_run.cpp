#include "platform/program_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/os_error.h"
#include "platform/child_file_actions.h"
#include "platform/child_wait.h"

extern char** environ;

namespace bk::platform {
namespace {

namespace fs = std::filesystem;

// The regular-file test is needed because folders can pass the X_OK check too. stat follows
// symbolic links, so a link to a program counts.
bool is_executable_file(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The exit code and signal number have meaning only after the matching test. Exit code 3 gives
// "exit status 3", and SIGKILL gives "killed by signal 9".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// SIGKILL cannot be caught or ignored, which is why the wait that follows may block. The pid still
// belongs to this child until it is reaped.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name, std::string_view search_path) {
  // A slash would let the name point outside the folder being tried; an absolute name would even
  // replace that folder when joined to it.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) the first entry ends at 4, the second starts at 5 and ends
  // at 13, and start becomes 14, which ends the loop. An empty list gives one empty entry, which
  // is skipped.
  while (start <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    const fs::path folder(search_path.substr(start, end - start));
    if (folder.is_absolute()) {
      fs::path candidate = folder / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return std::nullopt;
  return find_on_path(name, search_path);
}

std::expected<void, std::string> run_and_wait(const fs::path& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int error = init_child_file_actions(actions); error != 0) {
    return std::unexpected(os_error_text(error));
  }
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(os_error_text(error));

  const auto status = wait_child_for(pid, limit);
  // The child cannot be waited for (it is no longer ours): nothing to stop.
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    kill_and_reap(pid);
    return std::unexpected(fmt::format("still running after {} ms; killed", limit.count()));
  }
  if (WIFEXITED(**status) && WEXITSTATUS(**status) == 0) return {};
  return std::unexpected(describe_status(**status));
}

}  // namespace bk::platform
