// The Vorn emulator: its command link, discovery responder and image server, the model
// that answers, the control interface, and the loop that waits on all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bk::vornsim {

struct Options {
  std::string address;                // the link and the image server listen here
  std::uint16_t http_port = 80;
  std::string image_path;             // empty: the generated wall picture
  std::string calibration_path;       // empty: the built-in sample
  std::optional<std::string> answer;  // the discovery answer in place of the JSON object
  std::string control_path;           // empty: standard input only
  bool verbose = false;
};

// Runs until quit, SIGTERM/SIGINT or the end of a piped standard input; the exit status.
int run(const Options& options);

}  // namespace bk::vornsim
