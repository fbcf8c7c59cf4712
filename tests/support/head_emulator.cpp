#include "head_emulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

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
  if (process_->wait_for_output("\n", std::chrono::seconds(10))) {
    const std::string out = process_->out();
    device_ = out.substr(0, out.find('\n'));
  }
}

HeadEmulator::~HeadEmulator() {
  process_->signal(SIGTERM);
  process_->wait_for(std::chrono::seconds(10));
}

bool HeadEmulator::control(const std::string& line) { return control_answer(line) == "ok"; }

std::string HeadEmulator::control_answer(const std::string& line, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, control_path_.c_str(), sizeof to.sun_path - 1);
  std::string answer;
  const std::string text = line + "\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  const auto end = answer.find('\n');
  return end == std::string::npos ? std::string{} : answer.substr(0, end);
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
  for (;;) {
    const auto frames = received();
    if (std::find(frames.begin(), frames.end(), frame_hex) != frames.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace bk::test
