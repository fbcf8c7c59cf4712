// The bkjigsim program started for a test: the Vorn test jig on a fresh pseudo-terminal,
// with its control socket in a folder of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {

class JigEmulator {
 public:
  // Starts the emulator and waits for the device line it prints first.
  explicit JigEmulator(const std::vector<std::string>& extra_args = {});
  ~JigEmulator();
  JigEmulator(const JigEmulator&) = delete;
  JigEmulator& operator=(const JigEmulator&) = delete;

  bool started() const { return !device_.empty(); }
  // The pseudo-terminal's path, for the agent's --jig-port.
  const std::string& device() const { return device_; }
  ChildProcess& process() { return *process_; }

  // The answer line of one control command, or empty when none came.
  std::string control(const std::string& line);

 private:
  TempDir dir_;
  std::filesystem::path control_path_;
  std::unique_ptr<ChildProcess> process_;
  std::string device_;
};

}  // namespace bk::test
