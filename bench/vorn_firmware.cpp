// Firmware transfer to the Vorn over loopback: the agent's Vorn object sending a file to
// bkvornsim, against a plain TCP copy of the same bytes and against the protocol's own
// floor (each 1024-byte frame waits for a one-line acknowledgement), in the same run.
// Run inside scripts/run-isolated: bkvornsim listens on 127.0.0.1:8118.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "headsim_process.h"
#include "platform/log.h"
#include "vorn/firmware_frames.h"
#include "vorn/vorn.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
// 524288 bytes make 512 blocks of 1024, so the last frame is a full one.
constexpr std::size_t kSize = 512 * 1024;

// The address keeps port 0, so the kernel picks a free port and getsockname reads it back for the
// caller. The socket already listens on return, so a client may connect before the other thread
// reaches accept.
int listen_on(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Without Nagle's delay a small write leaves at once instead of waiting for earlier data to be
  // acknowledged, which would distort the time per frame.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A TCP read may return fewer bytes than asked for, so this loops until size bytes are in. It
// returns false on end of stream or error, with the buffer perhaps partly filled.
bool read_exactly(int fd, char* buffer, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The same bytes written in one go and read on the other side; seconds.
double plain_copy(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t port = 0;
  const int server = listen_on(port);
  // The reader sends its one byte back only after it has read everything. The clock thus stops
  // when the data has arrived, not when the last write has merely reached the socket buffer.
  std::thread reader([&] {
    const int peer = ::accept(server, nullptr, nullptr);
    std::vector<char> sink(bytes.size());
    read_exactly(peer, sink.data(), sink.size());
    ::write(peer, "k", 1);
    ::close(peer);
  });
  // The clock starts before the connection is made, here and in acknowledged_frames, so both
  // include its set-up.
  const auto start = Clock::now();
  const int client = connect_to(port);
  for (std::size_t done = 0; done < bytes.size();) {
    done += static_cast<std::size_t>(::write(client, bytes.data() + done, bytes.size() - done));
  }
  char k = 0;
  ::read(client, &k, 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  reader.join();
  ::close(server);
  return seconds;
}

// Frames of 1024 bytes, each answered with {"ack":1} before the next; seconds.
double acknowledged_frames(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t port = 0;
  const int server = listen_on(port);
  std::thread device([&] {
    const int peer = ::accept(server, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char frame[4 + bk::vorn::kFirmwareBlock];
    for (std::size_t done = 0; done < bytes.size();) {
      if (!read_exactly(peer, frame, 4)) break;
      // Bytes 2 and 3 hold the payload length, low byte first: 0 and 4 give 0 + 4 * 256 = 1024.
      // The casts keep a byte of 0x80 or more from being sign-extended. The length must not exceed
      // kFirmwareBlock, the room left in frame.
      const std::size_t length = static_cast<unsigned char>(frame[2]) | static_cast<unsigned char>(frame[3]) << 8;
      if (!read_exactly(peer, frame + 4, length)) break;
      // Counts payload without the 4 header bytes, so the loop ends exactly when the whole file
      // has come in.
      done += length;
      ::write(peer, "{\"ack\":1}\n", 10);
    }
    ::close(peer);
  });
  const auto start = Clock::now();
  const int client = connect_to(port);
  // {"ack":1} and its newline are 10 bytes. The size must match what the device thread writes, or
  // later reads would start in the middle of an acknowledgement.
  char ack[10];
  // Wraps from 255 to 0, so 512 frames run through it twice; the device thread does not check it.
  std::uint8_t sequence = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += bk::vorn::kFirmwareBlock) {
    const auto frame = bk::vorn::firmware_frame(
        sequence++, std::span(bytes).subspan(offset, std::min(bk::vorn::kFirmwareBlock, bytes.size() - offset)));
    ::write(client, frame.data(), frame.size());
    // Holds back the next frame until this one is answered, so each frame costs a full round trip.
    read_exactly(client, ack, sizeof ack);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(client);
  // The thread uses bytes and server by reference, so it has to end before the socket is closed
  // and the function returns.
  device.join();
  ::close(server);
  return seconds;
}

// The agent's transfer to bkvornsim, from "fw" to the final acknowledgement; seconds, or -1.
double vorn_transfer(const std::string& file) {
  auto events = bk::Channel<bk::Event>::make();
  bk::vorn::Vorn vorn(events, {}, {});
  if (const auto connected = vorn.connect("127.0.0.1", 0, {}, {}); !connected) {
    std::fprintf(stderr, "no link to bkvornsim: %s\n", connected.error().c_str());
    return -1;
  }
  // Takes events off the channel until one matches by "action" or "event", and drops those before
  // it. The 30 s apply to each event, not to the whole search. The json() default lets "event" be
  // of any type without the lookup throwing.
  const auto next_vorn = [&](const char* action) -> std::optional<nlohmann::json> {
    while (auto event = events->recv_for(std::chrono::seconds(30))) {
      const auto* internal = std::get_if<bk::InternalMessage>(&event->message);
      if (internal && (internal->value.value("action", "") == action || internal->value.value("event", json()) == action)) {
        return internal->value;
      }
    }
    return std::nullopt;
  };
  // Waiting for the calibration first keeps the connection's start-up out of the measured time.
  if (!next_vorn("cal")) {
    std::fprintf(stderr, "no calibration from bkvornsim\n");
    return -1;
  }
  // The transfer runs to its end on this thread; its events are read afterwards.
  const auto start = Clock::now();
  if (const auto sent = vorn.update_firmware(0, file, {}); !sent) {
    std::fprintf(stderr, "transfer not started: %s\n", sent.error().c_str());
    return -1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  while (true) {
    const auto event = next_vorn("firmware");
    if (!event) {
      std::fprintf(stderr, "transfer did not end\n");
      return -1;
    }
    // Firmware events without a "result" are passed over; the first one that has it decides
    // between success and failure.
    if (event->contains("result")) {
      if ((*event)["error"] == true) {
        std::fprintf(stderr, "transfer failed: %s\n", event->dump().c_str());
        return -1;
      }
      break;
    }
  }
  return seconds;
}

}  // namespace

int main() {
  if (const char* log_path = std::getenv("VORN_BENCH_LOG")) {
    // A log that cannot be opened is reported, but the benchmark still runs.
    if (const auto error = bk::log::install_file_logger(log_path); !error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  }
  std::vector<std::uint8_t> bytes(kSize);
  // i * 131 alone repeats every 256 bytes, which would make all 1024-byte blocks equal. i / 977
  // shifts the pattern: block 0 starts with 0, block 1 with 1, as 1024 / 977 is 1.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
  const std::string file = "/tmp/vorn_firmware_bench.bin";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before a transfer reads it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kSize);

  pid_t pid = 0;
  const std::string ready = bench::start_emulator(BKVORNSIM_PROGRAM, pid, {"--address", "127.0.0.1", "--http-port", "18080"});
  if (ready != "ready") {
    std::fprintf(stderr, "bkvornsim did not start: %s\n", ready.c_str());
    return 1;
  }
  const double kib = kSize / 1024.0;
  for (int round = 0; round < 3; ++round) {
    const double copy = plain_copy(bytes);
    const double frames = acknowledged_frames(bytes);
    const double vorn = vorn_transfer(file);
    // At 0.0512 s, for example, 512 KiB give 10000 KiB/s and 100 us per frame. A failed transfer
    // returns -1 and is printed as 0.0, and the rounds go on.
    std::printf("round %d, %zu KiB: plain TCP copy %.0f KiB/s | acknowledged 1 KiB frames %.0f KiB/s (%.1f us per frame)"
                " | agent to bkvornsim %.0f KiB/s (%.1f us per frame)\n",
                round, kSize / 1024, kib / copy, kib / frames, frames * 1e6 / (kSize / 1024.0),
                vorn > 0 ? kib / vorn : 0.0, vorn > 0 ? vorn * 1e6 / (kSize / 1024.0) : 0.0);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::remove(file.c_str());
  return 0;
}
