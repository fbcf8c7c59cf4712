/*
 * Launches the jig emulator, takes its device from the first line it prints, and passes commands
 * to its control socket, one connection each.
 */
#include "jig_emulator.h"

#include <signal.h>

#include "control_line.h"

namespace bk::test {

#ifndef BKJIGSIM_PROGRAM
#define BKJIGSIM_PROGRAM "bkjigsim"
#endif

JigEmulator::JigEmulator(const std::vector<std::string>& extra_args)
    : control_path_(dir_ / "control.sock") {
  std::vector<std::string> args{"--control", control_path_.string(), "--verbose"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>(BKJIGSIM_PROGRAM, args, dir_.path());
  // If no full line comes within ten seconds, device_ stays empty and started() is false.
  if (process_->wait_for_output("\n", std::chrono::seconds(10))) {
    const std::string out = process_->out();
    device_ = out.substr(0, out.find('\n'));
  }
}

JigEmulator::~JigEmulator() {
  process_->signal(SIGTERM);
  // Gives the emulator time to end by itself; destroying process_ kills it otherwise.
  process_->wait_for(std::chrono::seconds(10));
}

std::string JigEmulator::control(const std::string& line) {
  return control_exchange(control_path_, line, std::chrono::seconds(5));
}

}  // namespace bk::test
