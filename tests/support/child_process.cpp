/*
 * Runs a program with its standard streams tied to files and tracks it until it has been reaped.
 * The constructor builds the argument and environment arrays and spawns the child. After that,
 * wait_for() is what collects the exit status and keeps it in status_, which signal(), the
 * destructor and later waits consult. The output waits poll the capture files and use wait_for()
 * with a zero timeout to notice that the child has ended.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace bk::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& output_dir,
                           const std::vector<std::string>& extra_env,
                           const std::filesystem::path& input)
    : out_path_(output_dir / "stdout.txt"), err_path_(output_dir / "stderr.txt") {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so it must be complete before they are taken; a later
  // insertion could move the strings. The same holds for env_text and envp.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // extra_env replaces inherited variables of the same name (getenv finds the first).
  const auto overridden = [&extra_env](std::string_view entry) {
    // Names are compared whole, up to the '=': an extra "HOME=/tmp/x" drops an inherited
    // "HOME=/root" but keeps "HOMEDIR=/srv".
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::ranges::any_of(extra_env, [name](std::string_view extra) {
      return extra.substr(0, extra.find('=')) == name;
    });
  };
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // posix_spawn does not search PATH, so program has to be a path to the file.
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  // An empty status_ means the child has not been reaped, so its pid cannot have passed to another
  // process. The blocking waitpid then leaves no zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int number) const {
  if (!status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // The check comes before the deadline test, so a zero timeout still polls once.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by SIGKILL (9) gives 137, as a shell would report it.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(&ChildProcess::out, text, timeout);
}

bool ChildProcess::wait_for_error_output(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_text(&ChildProcess::err, text, timeout);
}

bool ChildProcess::wait_for_text(std::string (ChildProcess::*read)() const, const std::string& text,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((this->*read)().find(text) != std::string::npos) return true;
    // The child may have written the text between the read above and its exit, so the file is read
    // once more before giving up.
    if (wait_for(std::chrono::milliseconds(0))) return (this->*read)().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace bk::test
