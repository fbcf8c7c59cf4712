// The bkagent program started for a test with a data folder and home of its own, in the
// test's private network namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {

class AgentProcess {
 public:
  // Starts bkagent with the flags and extra arguments; waits until it reports ready. A
  // config text, when given, is the data folder's config.json at start; extra_env
  // ("NAME=value") is set in its environment. A launcher (e.g. {"unshare", "-n"}) runs
  // the agent through that program, which must exec it with the same process id.
  explicit AgentProcess(const std::string& flags, const std::vector<std::string>& extra_args = {},
                        const std::string& config = {},
                        const std::vector<std::string>& extra_env = {},
                        const std::vector<std::string>& launcher = {});
  ~AgentProcess();

  bool ready() const { return ready_; }
  const TempDir& data() const { return data_; }
  // Its HOME; the downloads folder is home/Downloads (not created).
  const TempDir& home() const { return home_; }
  ChildProcess& process() { return *process_; }
  std::string log() const;
  // Stops it with SIGTERM; its exit status.
  std::optional<int> stop();

 private:
  TempDir home_;
  TempDir data_;
  TempDir output_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace bk::test
