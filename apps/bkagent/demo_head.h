// The emulated head of "bkagent --demo": bkheadsim started beside the agent on a
// pseudo-terminal, so that a new user sees a head without hardware. It reads nothing from
// the agent's terminal; it takes control lines (shots, buttons, unplugging) on a Unix
// socket instead. A thread of this object waits for it, so that a head that dies is
// reaped and reported at once rather than left defunct until the agent exits.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class DemoHead {
 public:
  // The models whose every step the console page shows come first.
  static constexpr const char* kDefaultModel = "v4";

  // Starts bkheadsim as model; its device path, or an error text on standard error and
  // none.
  static std::unique_ptr<DemoHead> start(const char* self_path, const std::string& model);
  ~DemoHead();
  DemoHead(const DemoHead&) = delete;
  DemoHead& operator=(const DemoHead&) = delete;

  const std::string& device() const { return device_; }
  const std::string& control_socket() const { return control_socket_; }

 private:
  DemoHead(pid_t pid, std::string device, std::string control_socket);
  void wait_for_exit();

  const pid_t pid_;
  const std::string device_;
  const std::string control_socket_;
  std::mutex mutex_;
  bool exited_ = false;  // guarded by mutex_; the process is a zombie or reaped: never signal it
  std::thread waiter_;
};
