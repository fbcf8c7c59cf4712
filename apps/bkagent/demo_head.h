// The emulated head of "bkagent --demo": bkheadsim started beside the agent on a
// pseudo-terminal, so that a new user sees a head without hardware.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class DemoHead {
 public:
  // Starts bkheadsim; its device path, or an error text on standard error and none.
  static std::optional<DemoHead> start(const char* self_path);
  DemoHead(DemoHead&& other) noexcept;
  DemoHead& operator=(DemoHead&&) = delete;
  ~DemoHead();

  const std::string& device() const { return device_; }

 private:
  DemoHead(pid_t pid, std::string device) : pid_(pid), device_(std::move(device)) {}
  pid_t pid_ = -1;
  std::string device_;
};
