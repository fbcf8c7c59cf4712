// SIGINT and SIGTERM taken on a thread of its own, so that closing the agent runs
// outside a signal handler. The thread belongs to this object: the destructor wakes it
// and joins it.
#pragma once

#include <functional>
#include <thread>

class StopSignals {
 public:
  // Blocks the two signals for this thread and every thread started after it, so
  // construct it before starting any. on_stop runs once, for the first signal; later
  // ones stay pending, as with a blocked signal.
  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals could not be watched (the reason is on standard error).
  bool watching() const { return thread_.joinable(); }

 private:
  void wait_for_signal(std::function<void()> on_stop);

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};
