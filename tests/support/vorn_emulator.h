// The bkvornsim program started for a test: a Vorn on the given address with its image
// server on a port of its own, driven through its control socket and its standard input
// (a FIFO this object holds open, so that the device runs until it is destroyed or told
// to stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {

// A TCP port nothing listens on at address right now.
std::uint16_t free_tcp_port(const std::string& address = "127.0.0.1");

class VornEmulator {
 public:
  // Starts the emulator ("--address address --http-port http_port", then extra_args) and
  // waits for the "ready" it prints first.
  VornEmulator(const std::string& address, std::uint16_t http_port, const std::vector<std::string>& extra_args = {});
  // Ends its standard input and waits for it to exit; kills it if it does not.
  ~VornEmulator();
  VornEmulator(const VornEmulator&) = delete;
  VornEmulator& operator=(const VornEmulator&) = delete;

  bool started() const { return started_; }
  const std::string& address() const { return address_; }
  std::uint16_t http_port() const { return http_port_; }
  ChildProcess& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Sends one control command over the control socket; true when answered "ok".
  bool control(const std::string& line);
  // The whole answer line ("ok", "error: ...", or what the command answers), or empty
  // when none came.
  std::string control_answer(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Writes a line to its standard input, as someone at its terminal would.
  bool type_line(const std::string& line);
  // Closes its standard input; the exit status once it ended within the timeout.
  std::optional<int> end_input(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir dir_;
  std::string address_;
  std::uint16_t http_port_;
  std::filesystem::path control_path_;
  int stdin_fd_ = -1;
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
};

}  // namespace bk::test
