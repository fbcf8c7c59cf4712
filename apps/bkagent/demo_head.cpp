#include "demo_head.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// A socket path of this process's own: the runtime folder when there is one.
std::string control_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
  return folder + "/bkagent-demo-head-" + std::to_string(::getpid()) + ".sock";
}

}  // namespace

std::unique_ptr<DemoHead> DemoHead::start(const char* self_path, const std::string& model) {
  const std::string program = emulator_path(self_path);
  const std::string control = control_socket_path();
  ::unlink(control.c_str());  // left by an earlier agent of the same pid
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // The emulator goes when the agent goes, however the agent ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    // The terminal is the agent's: a line typed there must not unplug the head.
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0) ::_exit(126);
    ::dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {program.c_str(), "--model", model.c_str(), "--control", control.c_str(),
                          nullptr};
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
    return nullptr;
  }
  return std::unique_ptr<DemoHead>(new DemoHead(pid, line, control));
}

DemoHead::DemoHead(pid_t pid, std::string device, std::string control_socket)
    : pid_(pid), device_(std::move(device)), control_socket_(std::move(control_socket)) {
  waiter_ = std::thread([this] { wait_for_exit(); });
}

void DemoHead::wait_for_exit() {
  // Waits without reaping first: until exited_ is set the pid cannot be reused, so the
  // destructor's signal never reaches another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = exited_;  // the destructor asked it to go
    exited_ = true;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (!stopping) {
    std::fprintf(stderr, "bkagent: the demo head (bkheadsim) stopped: %s %d\n",
                 WIFSIGNALED(status) ? "signal" : "exit status",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
  ::unlink(control_socket_.c_str());
}

DemoHead::~DemoHead() {
  {
    std::lock_guard lock(mutex_);
    if (!exited_) {
      exited_ = true;
      ::kill(pid_, SIGTERM);
    }
  }
  waiter_.join();
}
