// A command and its acknowledgement through a head link and bkheadsim on a
// pseudo-terminal, against a plain write/read echo over a pseudo-terminal pair measured
// in the same run. Run by hand:
//   build/bench/head_link [round trips, default 10000] [trace folder]
// Prints p50 and p99 of both and their ratio; with a trace folder, also the link while
// it records its frames there (bkagent --record-heads).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "simulator/connection.h"

#include "headsim_process.h"
#include "percentiles.h"
#include "pty_echo.h"

namespace {

using bench::Clock;
using bench::micros;
using bench::Percentiles;
using bench::percentiles;
using bench::pty_echo;
using namespace std::chrono_literals;

// bkheadsim on a pseudo-terminal; its device path.

Percentiles link_round_trips(const std::string& device, int rounds,
                             const std::optional<std::filesystem::path>& traces = {}) {
  auto link = bk::SimulatorConnection::open(bk::SimulatorPort::usb(device), traces);
  if (!link) {
    std::fprintf(stderr, "cannot open %s: %s\n", device.c_str(), link.error().c_str());
    std::exit(1);
  }
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    link->send_command({0x03, 0xA2, 0x01});
    const auto reply = link->read_response_with_timeout(2s);
    if (!reply || reply->size() != 2 || (*reply)[1] != 0x55) {
      std::fprintf(stderr, "no acknowledgement at round %d\n", i);
      std::exit(1);
    }
    samples.push_back(micros(Clock::now() - start));
  }
  link->close();
  (void)link->wait_closed(1s);
  return percentiles(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  pid_t emulator = -1;
  const std::string device = bench::start_headsim(emulator, {"--model", "v5m6"});
  const Percentiles floor = pty_echo(rounds);
  const Percentiles link = link_round_trips(device, rounds);
  std::optional<Percentiles> recorded;
  if (argc > 2) recorded = link_round_trips(device, rounds, std::filesystem::path(argv[2]));
  ::kill(emulator, SIGTERM);
  ::waitpid(emulator, nullptr, 0);
  std::printf("pty echo floor:        p50 %7.1f us  p99 %7.1f us\n", floor.p50, floor.p99);
  std::printf("link + bkheadsim ack:  p50 %7.1f us  p99 %7.1f us\n", link.p50, link.p99);
  std::printf("ratio:                 p50 %.2fx  p99 %.2fx  (%d round trips)\n",
              link.p50 / floor.p50, link.p99 / floor.p99, rounds);
  if (recorded) {
    std::printf("link recording frames: p50 %7.1f us  p99 %7.1f us  (%.2fx the plain link's p50)\n",
                recorded->p50, recorded->p99, recorded->p50 / link.p50);
  }
  return 0;
}
