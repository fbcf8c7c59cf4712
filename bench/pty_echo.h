// The floor of a request and its answer over a pseudo-terminal: one thread echoes a
// two-byte answer on the master side of a raw pair while the caller writes a small
// frame and reads the answer, for the hand-run benchmarks (head_link, brask5_programming).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "headsim_process.h"
#include "percentiles.h"

namespace bench {

inline Percentiles pty_echo(int rounds) {
  int master = -1, slave = -1;
  bench::open_raw_pty(master, slave);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    unsigned char buffer[256];
    while (!stop) {
      pollfd in{master, POLLIN, 0};
      if (::poll(&in, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0 && ::write(master, "\x02\x55", 2) != 2) break;
    }
  });
  const unsigned char frame[] = {0x03, 0xA2, 0x01};
  std::vector<double> samples;
  unsigned char reply[16];
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (::write(slave, frame, sizeof frame) != sizeof frame) break;
    std::size_t got = 0;
    while (got < 2) {
      pollfd in{slave, POLLIN, 0};
      ::poll(&in, 1, 1000);
      const ssize_t n = ::read(slave, reply + got, sizeof reply - got);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    samples.push_back(micros(Clock::now() - start));
  }
  stop = true;
  echo.join();
  ::close(master);
  ::close(slave);
  return percentiles(std::move(samples));
}

}  // namespace bench
