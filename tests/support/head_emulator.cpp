/*
 * Launches the head emulator, learns its device from the first line it prints, and then talks to
 * it in two ways. Commands go through the control socket, one connection each, and received frames
 * are read back from the record file. Both files lie in dir_, which is declared first because the
 * paths are built from it.
 */
#include "head_emulator.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "control_line.h"

namespace bk::test {

#ifndef BKHEADSIM_PROGRAM
#define BKHEADSIM_PROGRAM "bkheadsim"
#endif

HeadEmulator::HeadEmulator(const std::string& model, const std::vector<std::string>& extra_args)
    : control_path_(dir_ / "control.sock"), record_path_(dir_ / "received.txt") {
  std::vector<std::string> args{"--model", model, "--control", control_path_.string(),
                                "--record", record_path_.string(), "--verbose"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>(BKHEADSIM_PROGRAM, args, dir_.path());
  // Waiting for the line break ensures that the device line is complete. If none comes, device_
  // stays empty and started() is false.
  if (process_->wait_for_output("\n", std::chrono::seconds(10))) {
    const std::string out = process_->out();
    device_ = out.substr(0, out.find('\n'));
  }
}

HeadEmulator::~HeadEmulator() {
  process_->signal(SIGTERM);
  // An emulator that outlasts this wait is killed when process_ is destroyed.
  process_->wait_for(std::chrono::seconds(10));
}

bool HeadEmulator::control(const std::string& line) { return control_answer(line) == "ok"; }

std::string HeadEmulator::control_answer(const std::string& line, std::chrono::milliseconds timeout) {
  return control_exchange(control_path_, line, timeout);
}

std::vector<std::string> HeadEmulator::received() const {
  // A line still being written has no line break yet and is not a frame so far.
  std::vector<std::string> frames;
  const std::string text = read_file(record_path_);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    frames.push_back(text.substr(start, end - start));
  }
  return frames;
}

bool HeadEmulator::wait_for_received(const std::string& frame_hex, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The frames are checked before the deadline, so even a zero timeout looks once. Frames recorded
  // before the call count too.
  for (;;) {
    const auto frames = received();
    if (std::find(frames.begin(), frames.end(), frame_hex) != frames.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace bk::test
