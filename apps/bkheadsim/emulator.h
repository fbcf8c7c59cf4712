// The head emulator: its line to the agent, the model that answers, the control
// interface, and the loop that waits on all of them.
#pragma once

#include <string>

#include "head_model.h"

namespace bk::headsim {

struct Options {
  HeadConfig head;
  std::string tcp_address;   // empty: a pseudo-terminal
  std::string control_path;  // empty: standard input only
  std::string record_path;   // empty: no record
  std::string replay_path;   // a bkagent head trace to answer from; empty: the model answers
  bool verbose = false;
  bool timestamps = false;  // verbose lines carry steady-clock microseconds
};

// Runs until quit, vanish or SIGTERM/SIGINT; the exit status.
int run(const Options& options);

}  // namespace bk::headsim
