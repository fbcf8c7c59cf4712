/*
 * Runs the emulator program as a child process in a temporary directory and talks to it over two
 * channels: a control socket for commands with answers, and a FIFO that serves as its standard
 * input. The constructor makes the FIFO before it starts the process, then waits for the ready
 * line. Closing the FIFO descriptor is what later asks the process to end, from end_input or from
 * the destructor.
 */
#include "vorn_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_line.h"

namespace bk::test {

#ifndef BKVORNSIM_PROGRAM
#define BKVORNSIM_PROGRAM "bkvornsim"
#endif

// The port in the bind address is 0, so the kernel picks a free one and getsockname reads it back.
// The socket is closed before returning, which leaves the number for the emulator to bind. Returns
// 0 when bind fails.
std::uint16_t free_tcp_port(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  socklen_t length = sizeof at;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
    port = ntohs(at.sin_port);
  }
  ::close(fd);
  return port;
}

VornEmulator::VornEmulator(const std::string& address, std::uint16_t http_port,
                           const std::vector<std::string>& extra_args)
    : address_(address), http_port_(http_port), control_path_(dir_ / "control.sock") {
  // Held open read-write, the FIFO neither blocks the emulator's open nor ends its input.
  const auto stdin_path = dir_ / "stdin";
  if (::mkfifo(stdin_path.c_str(), 0600) == 0) stdin_fd_ = ::open(stdin_path.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<std::string> args{"--address", address, "--http-port", std::to_string(http_port),
                                "--control", control_path_.string(), "--verbose"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // Without a FIFO the input is /dev/null, and type_line then returns false.
  process_ = std::make_unique<ChildProcess>(BKVORNSIM_PROGRAM, args, dir_.path(), std::vector<std::string>{},
                                            stdin_fd_ >= 0 ? stdin_path : std::filesystem::path("/dev/null"));
  started_ = process_->wait_for_output("ready\n", std::chrono::seconds(10));
}

VornEmulator::~VornEmulator() {
  if (!end_input(std::chrono::seconds(5))) {
    process_->signal(SIGTERM);
    process_->wait_for(std::chrono::seconds(5));
  }
}

bool VornEmulator::control(const std::string& line) { return control_answer(line) == "ok"; }

std::string VornEmulator::control_answer(const std::string& line, std::chrono::milliseconds timeout) {
  return control_exchange(control_path_, line, timeout);
}

bool VornEmulator::type_line(const std::string& line) {
  const std::string text = line + "\n";
  return stdin_fd_ >= 0 && ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> VornEmulator::end_input(std::chrono::milliseconds timeout) {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Marks the descriptor as closed, so that the destructor's call after an explicit end_input only
  // waits.
  stdin_fd_ = -1;
  return process_->wait_for(timeout);
}

}  // namespace bk::test
