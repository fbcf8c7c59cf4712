// The agent inside the shell: bkagent_start_servers runs its event loop on a thread this
// object owns; close ends the loop and joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bkagent.h"

namespace bk::shell {

struct AgentStart {
  std::string base_dir;
  std::uint32_t flags = BKAGENT_FLAG_SHELL;
  std::string package;
  std::optional<std::string> data_path;
  std::string os_version;
  void* context = nullptr;
  bkagent_ready_callback ready = nullptr;
};

class AgentRunner {
 public:
  AgentRunner() = default;
  ~AgentRunner() { close(); }
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  // failed runs on the main thread with the start's result when it was not 0.
  void start(AgentStart start, std::function<void(int)> failed);

  // Ends the agent's event loop and joins its thread. A close that comes while the agent
  // is still starting is repeated until the loop exists to take it.
  void close();

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
};

}  // namespace bk::shell
