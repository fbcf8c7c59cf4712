// Programming a 1 MiB firmware image into the emulated v5 head's ROM bootloader over a
// pseudo-terminal, compressed and plain: seconds and bytes on the wire, against the
// pseudo-terminal's own time for the same bytes in the same run, and what the bytes
// would take on the real line at 460800 baud. The time beyond the run's fixed waits is
// set against its requests times the pseudo-terminal's round trip (head_link's floor),
// measured in the same run. Run by hand:
//   build/bench/brask5_programming
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "simulator/programmer.h"

#include "firmware_images.h"
#include "headsim_process.h"
#include "pty_echo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kImageSize = 1 << 20;
constexpr double kLineBytesPerSecond = 460800.0 / 10.0;  // 8N1: ten bits a byte
// The run's fixed waits: the first sync's 100 ms answer wait and 100 ms pause (the ROM
// is still being reset into), 100 ms after the sync, 250 ms for the speed switch, 1 s
// before and 1 s after the restart.
constexpr double kFixedWaits = 0.1 + 0.1 + 0.1 + 0.25 + 1.0 + 1.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void control(const std::string& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
  char answer[256];
  (void)::read(fd, answer, sizeof answer);
  ::close(fd);
}

// The same number of bytes through a bare pseudo-terminal pair, a thread draining it.
double pty_floor(std::uint64_t bytes) {
  int master = -1, slave = -1;
  bench::open_raw_pty(master, slave);
  std::thread drain([&] {
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n > 0) got += static_cast<std::uint64_t>(n);
    }
  });
  const std::vector<char> block(1024 + 40, 0x5A);
  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min<std::uint64_t>(block.size(), bytes - sent);
    const ssize_t written = ::write(slave, block.data(), n);
    if (written > 0) sent += static_cast<std::uint64_t>(written);
  }
  drain.join();
  const double elapsed = seconds_since(start);
  ::close(master);
  ::close(slave);
  return elapsed;
}

}  // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / ("brask5_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto image_path = folder / "app.bin";
  {
    const auto image = bench::firmware_like_image(kImageSize);
    std::ofstream(image_path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                      static_cast<std::streamsize>(image.size()));
  }
  const std::string socket_path = (folder / "control").string();
  pid_t emulator = -1;
  const std::string device =
      bench::start_headsim(emulator, {"--model", "v5m6", "--control", socket_path.c_str()});
  // The programmer prints its progress lines; they are not what is measured.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const nlohmann::json config{{"partitions", {{{"name", "app"}, {"offset", 0x10000}, {"file", image_path.string()}}}}};
  for (const bool compressed : {true, false}) {
    control(socket_path, compressed ? "rom compressed on" : "rom compressed off");
    auto programmer = bk::Programmer::open(device);
    if (!programmer) return 1;
    const auto start = Clock::now();
    const auto outcome = (*programmer)->program_firmware(config, bk::ProgressReporter{});
    const double elapsed = seconds_since(start);
    const std::uint64_t wire = (*programmer)->bytes_written();
    const std::uint64_t requests = (*programmer)->requests_written();
    programmer->reset();
    const double floor = pty_floor(wire);
    const double round_trip = bench::pty_echo(2000).p50 / 1e6;
    const double beyond = elapsed - kFixedWaits;
    const double request_floor = static_cast<double>(requests) * round_trip;
    std::fprintf(stderr,
                 "%-10s %s: %.2f s, %.3f s beyond the fixed %.2f s of waits; %llu requests x %.1f us pty round "
                 "trip = %.3f s (%.1fx); %llu bytes on the wire, pty floor for those bytes %.3f s; at 460800 baud "
                 "%.1f s\n",
                 compressed ? "compressed" : "plain", outcome ? "ok" : outcome.error().detail.c_str(), elapsed,
                 beyond, kFixedWaits, static_cast<unsigned long long>(requests), round_trip * 1e6, request_floor,
                 beyond / request_floor, static_cast<unsigned long long>(wire), floor, wire / kLineBytesPerSecond);
  }
  ::kill(emulator, SIGTERM);
  ::waitpid(emulator, nullptr, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
