#include "demo_head.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

namespace {

// The emulator built beside this program, else the one on the PATH.
std::string emulator_path(const char* self_path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  for (const fs::path& candidate :
       {fs::path(BKHEADSIM_PROGRAM), self.parent_path() / "bkheadsim",
        fs::path(self_path).parent_path() / "bkheadsim"}) {
    if (fs::exists(candidate, error)) return candidate.string();
  }
  return "bkheadsim";
}

}  // namespace

std::optional<DemoHead> DemoHead::start(const char* self_path) {
  const std::string program = emulator_path(self_path);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The emulator goes when the agent goes, however the agent ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {program.c_str(), "--model", "v5m6", nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  pollfd in{out[0], POLLIN, 0};
  while (::poll(&in, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line.empty()) {
    std::fprintf(stderr, "bkagent: --demo: cannot start the head emulator %s\n", program.c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return DemoHead(pid, line);
}

DemoHead::DemoHead(DemoHead&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), device_(std::move(other.device_)) {}

DemoHead::~DemoHead() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}
