// The emulators started by a benchmark (they end with the bench), and the bare
// pseudo-terminal pair the head figures are compared with.
#pragma once

#include <signal.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Starts an emulator program with the arguments; the first line it prints (bkheadsim:
// the device path; bkvornsim: "ready").
inline std::string start_emulator(const char* program, pid_t& pid, std::vector<const char*> args) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  args.insert(args.begin(), program);
  args.push_back(nullptr);
  pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(program, const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  return line;
}

#ifdef BKHEADSIM_PROGRAM
inline std::string start_headsim(pid_t& pid, std::vector<const char*> args) {
  return start_emulator(BKHEADSIM_PROGRAM, pid, std::move(args));
}
#endif

// A raw pseudo-terminal pair (master, slave), the floor the benchmarks compare with.
inline void open_raw_pty(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::exit(1);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
}

}  // namespace bench
