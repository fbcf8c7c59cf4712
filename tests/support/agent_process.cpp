/*
 * Starts bkagent with folders of its own and waits up to ten seconds for "ready" in its output. A
 * failed start is not thrown but kept in ready_, which callers must check. The destructor stops
 * the program as well, so a test need not do so itself.
 */
#include "agent_process.h"

#include <signal.h>

namespace bk::test {

#ifndef BKAGENT_PROGRAM
#define BKAGENT_PROGRAM "bkagent"
#endif

AgentProcess::AgentProcess(const std::string& flags, const std::vector<std::string>& extra_args,
                           const std::string& config, const std::vector<std::string>& extra_env,
                           const std::vector<std::string>& launcher) {
  // The file must be in place before the process starts, or the agent could come up without it.
  if (!config.empty()) write_file(data_ / "config.json", config);
  std::vector<std::string> args{"--data", data_.path().string(), "--flags", flags};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> env{"HOME=" + home_.path().string(),
                               "XDG_DATA_HOME=" + (home_ / "data").string(),
                               "XDG_DOWNLOAD_DIR=" + (home_ / "Downloads").string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (launcher.empty()) {
    process_ = std::make_unique<ChildProcess>(BKAGENT_PROGRAM, args, output_.path(), env);
  } else {
    // The launcher's first entry is the program and the rest its arguments: {"unshare", "-n"} runs
    // unshare with -n, the bkagent program, --data and so on.
    std::vector<std::string> launched(launcher.begin() + 1, launcher.end());
    launched.push_back(BKAGENT_PROGRAM);
    launched.insert(launched.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(launcher.front(), launched, output_.path(), env);
  }
  ready_ = process_->wait_for_output("ready", std::chrono::seconds(10));
}

AgentProcess::~AgentProcess() { stop(); }

std::string AgentProcess::log() const { return read_file(data_ / "bkagent.log"); }

std::optional<int> AgentProcess::stop() {
  process_->signal(SIGTERM);
  return process_->wait_for(std::chrono::seconds(10));
}

}  // namespace bk::test
