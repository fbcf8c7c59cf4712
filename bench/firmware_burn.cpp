// A firmware burn of the whole application area (0x0000-0xEFFF, 480 pages of 128 bytes)
// through a head link to bkheadsim in its bootloader on a pseudo-terminal: program and
// verify, against the same exchanges (132-byte page out, 2-byte acknowledgement back;
// 4-byte read-back request out, 130-byte page back) over a bare pseudo-terminal pair
// in the same run. Run by hand:
//   build/bench/firmware_burn [runs, default 3]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "simulator/configuration.h"
#include "simulator/firmware_pages.h"

#include "headsim_process.h"
#include "intel_hex.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kImageSize = 0xF000;
constexpr std::size_t kPageSize = 128;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void read_exactly(int fd, std::size_t count) {
  unsigned char buffer[512];
  std::size_t got = 0;
  while (got < count) {
    pollfd in{fd, POLLIN, 0};
    ::poll(&in, 1, 1000);
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got));
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

// The floor: the same bytes each way over a raw pseudo-terminal pair, a thread answering.
double pty_floor(std::size_t pages) {
  int master = -1, slave = -1;
  bench::open_raw_pty(master, slave);
  std::thread head([&] {
    const std::vector<unsigned char> page_reply(kPageSize + 2, 0xAB);
    for (std::size_t i = 0; i < pages; ++i) {
      read_exactly(master, kPageSize + 4);
      if (::write(master, "\x02\x55", 2) != 2) return;
    }
    for (std::size_t i = 0; i < pages; ++i) {
      read_exactly(master, 4);
      if (::write(master, page_reply.data(), page_reply.size()) != static_cast<ssize_t>(page_reply.size())) return;
    }
  });
  const std::vector<unsigned char> page(kPageSize + 4, 0x5A);
  const unsigned char request[] = {0x04, 0x8F, 0x00, 0x10};
  const auto start = Clock::now();
  for (std::size_t i = 0; i < pages; ++i) {
    if (::write(slave, page.data(), page.size()) != static_cast<ssize_t>(page.size())) std::exit(1);
    read_exactly(slave, 2);
  }
  for (std::size_t i = 0; i < pages; ++i) {
    if (::write(slave, request, sizeof request) != sizeof request) std::exit(1);
    read_exactly(slave, kPageSize + 2);
  }
  const double elapsed = seconds_since(start);
  head.join();
  ::close(master);
  ::close(slave);
  return elapsed;
}


double burn(const std::string& device, const std::string& hex) {
  auto link = bk::SimulatorConnection::open(bk::SimulatorPort::usb(device));
  if (!link) {
    std::fprintf(stderr, "cannot open %s: %s\n", device.c_str(), link.error().c_str());
    std::exit(1);
  }
  link->identification().bootloader_arch = 'g';  // restarts on a frame, not the lines
  auto events = bk::Channel<bk::Event>::make();
  bk::SimulatorConfiguration head("BK1", std::move(*link), events, 0x11,
                                  bk::DataFolder(std::filesystem::temp_directory_path()));
  const auto start = Clock::now();
  const auto burnt = head.page_programmer().burn_firmware(hex, bk::ProgressReporter{});
  const double elapsed = seconds_since(start);
  if (!burnt) {
    std::fprintf(stderr, "burn failed: %s\n", std::string(bk::to_string(burnt.error())).c_str());
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<std::uint8_t> image(kImageSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string hex = bk::test::hex_image(0, image);
  const std::size_t pages = kImageSize / kPageSize;
  // The page builder prints every record it places; that is not what is measured here.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const auto build_start = Clock::now();
  const auto pages_built = bk::build_page_vector(*bk::checked_hex_lines(hex), 0x8F, kImageSize, kPageSize);
  std::fprintf(stderr, "checking the HEX text and building %zu pages alone: %.3f s\n", pages_built.size(),
               seconds_since(build_start));
  for (int run = 0; run < runs; ++run) {
    pid_t emulator = -1;
    const std::string device = bench::start_headsim(emulator, {"--model", "bootloader", "--arch", "0x67"});
    const double floor = pty_floor(pages);
    const double burnt = burn(device, hex);
    ::kill(emulator, SIGTERM);
    ::waitpid(emulator, nullptr, 0);
    // The reset into and out of the bootloader (250 ms) is part of the burn.
    std::fprintf(stderr,
                 "run %d: burn %zu pages (%zu bytes) program+verify %.2f s, %.0f pages/s; "
                 "pty floor %.3f s, %.0f pages/s; ratio %.1fx\n",
                 run + 1, pages, kImageSize, burnt, 2.0 * pages / burnt, floor, 2.0 * pages / floor,
                 burnt / floor);
  }
  return 0;
}
