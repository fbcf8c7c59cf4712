/*
 * Runs the agent on its own thread and stops it from another. The start call holds that thread
 * until the agent ends or fails; either way finished_ is then set under the mutex, which is what
 * close waits for.
 */
#include "agent_runner.h"

#include <fmt/format.h>

#include "glib_tasks.h"
#include "shell_log.h"

namespace bk::shell {

void AgentRunner::start(AgentStart start, std::function<void(int)> failed) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, start = std::move(start), failed = std::move(failed)] {
    const int result = bkagent_start_servers(
        start.base_dir.c_str(), start.flags, start.package.c_str(),
        start.data_path ? start.data_path->c_str() : nullptr, start.os_version.c_str(),
        start.context, start.ready);
    if (result != 0) {
      shell_log(fmt::format("The agent did not start: error {}", result));
      run_on_main([failed, result] { failed(result); });
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    ended_.notify_all();
  });
}

void AgentRunner::close() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  // If starting takes 500 ms, bkagent_close is called at about 0, 200, 400 and 600 ms. The lock is
  // released around each call so the agent's thread can set finished_.
  while (!finished_) {
    lock.unlock();
    bkagent_close();
    lock.lock();
    ended_.wait_for(lock, std::chrono::milliseconds(200), [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

}  // namespace bk::shell
