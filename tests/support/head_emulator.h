// The bkheadsim program started for a test: a head of the given model on a fresh
// pseudo-terminal (or TCP with "--tcp ADDRESS" among the extra arguments), with a
// record file and control socket in a folder of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {

class HeadEmulator {
 public:
  // Starts the emulator and waits for the device line it prints first.
  explicit HeadEmulator(const std::string& model, const std::vector<std::string>& extra_args = {});
  ~HeadEmulator();
  HeadEmulator(const HeadEmulator&) = delete;
  HeadEmulator& operator=(const HeadEmulator&) = delete;

  // True once the emulator printed its device line.
  bool started() const { return !device_.empty(); }
  // The pseudo-terminal's path or "tcp:ADDRESS", for the agent's --port.
  const std::string& device() const { return device_; }
  ChildProcess& process() { return *process_; }
  const std::filesystem::path& control_path() const { return control_path_; }

  // Sends one control command over the control socket; true when answered "ok".
  bool control(const std::string& line);
  // The whole answer line ("ok", "error: ..."), or empty when none came.
  std::string control_answer(const std::string& line,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The frames the emulator received so far, one "02 84" style line each.
  std::vector<std::string> received() const;
  // Waits until the frame is among those received.
  bool wait_for_received(const std::string& frame_hex, std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  std::filesystem::path control_path_;
  std::filesystem::path record_path_;
  std::unique_ptr<ChildProcess> process_;
  std::string device_;
};

}  // namespace bk::test
