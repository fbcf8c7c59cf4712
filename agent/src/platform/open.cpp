#include "platform/open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/child_file_actions.h"
#include "platform/child_wait.h"
#include "platform/log.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace bk::platform {
namespace {

constexpr std::string_view kModule = "platform::open";
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Openers that outlived the wait; reaped on later calls so they do not stay zombies.
std::mutex& stragglers_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<pid_t>& stragglers() {
  static std::vector<pid_t> pids;
  return pids;
}

void reap_stragglers() {
  std::lock_guard lock(stragglers_mutex());
  auto& pids = stragglers();
  // waitpid gives 0 only while the child still runs. A reaped pid must leave the list, because the
  // system may give its number to another process.
  std::erase_if(pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// True once the child ended (or cannot be waited for any more).
bool wait_bounded(pid_t pid) {
  const auto ended = wait_child_for(pid, kWaitLimit);
  return !ended || ended->has_value();
}

// Runs `xdg-open path` (argument vector, no shell) with stdin from /dev/null and none of
// the agent's other descriptors.
void run_opener(const std::string& path) {
  reap_stragglers();
  posix_spawn_file_actions_t actions;
  if (const int error = init_child_file_actions(actions); error != 0) {
    log::debug(kModule, "Cannot prepare xdg-open: {}", std::strerror(error));
    return;
  }
  std::string program = "xdg-open";
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    log::debug(kModule, "Cannot run xdg-open: {}", std::strerror(error));
    return;
  }
  if (!wait_bounded(pid)) {
    log::debug(kModule, "xdg-open still running after {} s; not waiting any longer",
               std::chrono::seconds(kWaitLimit).count());
    std::lock_guard lock(stragglers_mutex());
    stragglers().push_back(pid);
  }
}

}  // namespace

void open_folder(const std::string& path) {
  log::debug(kModule, "Open folder: {}", path);
  run_opener(path);
}

void document_open(const std::string& path) {
  log::debug(kModule, "Open file: {}", path);
  run_opener(path);
}

}  // namespace bk::platform
