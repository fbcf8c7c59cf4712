// The worker threads of the three link kinds. Each waits on its port and on the link's
// wake-up descriptor together, so a queued command goes out at once and a received byte
// is handled at once; the FTDI bridge has no descriptor to wait on and is polled every
// millisecond instead. While a frame is incomplete the wait also ends when the port's
// frame gap has passed, so that a frame which never completes is given up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "common/os_error.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "platform/thread_priority.h"
#include "simulator/frame_splitter.h"
#include "simulator/ftdi.h"
#include "simulator/head_trace.h"
#include "simulator/link_port.h"
#include "simulator/link_state.h"
#include "simulator/serial_port.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::connection";
constexpr std::size_t kReadSize = 256;
constexpr int kConnectTimeoutMs = 3000;

// The poll time-out: without a descriptor the port is polled every millisecond; with
// one, the wait ends when an incomplete frame's gap has passed, else only on an event.
int poll_timeout_ms(int port_fd, const FrameSplitter& splitter) {
  if (port_fd < 0) return 1;
  const auto left = splitter.time_left();
  if (!left) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
}

// Until Close, the end of the port, or a stop request from the link's owner.
void run_worker(LinkState& state, LinkPort& port, const std::stop_token& stop) {
  // Stream frames and shots cross this thread: a busy machine must not hold them back.
  (void)platform::raise_thread_priority("head link", false);
  const std::stop_callback wake(stop, [&state] { state.wake(); });
  FrameSplitter splitter(port.frame_gap());
  std::array<pollfd, 2> fds{};
  HeadTrace* const trace = state.trace.get();
  // Frames received go to the trace before their reader gets them.
  const auto deliver = [&](std::vector<SimulatorData> frames) {
    if (trace != nullptr) {
      for (const auto& frame : frames) trace->received(frame);
    }
    state.rx->push(std::move(frames));
  };
  while (!stop.stop_requested()) {
    for (auto& frame : state.take_tx()) {
      if (trace != nullptr) trace->sent(frame);
      if (!port.write(frame)) return;
    }
    if (trace != nullptr) trace->flush();
    const int port_fd = port.fd();
    fds[0] = {state.wake_fd, POLLIN, 0};
    fds[1] = {port_fd, POLLIN, 0};
    const int ready = ::poll(fds.data(), port_fd >= 0 ? 2 : 1, poll_timeout_ms(port_fd, splitter));
    if (ready < 0 && errno != EINTR) {
      log::warn(kModule, "Link wait failed: {}", os_error_text());
      return;
    }
    if (fds[0].revents & POLLIN) state.consume_wake();
    if (port_fd < 0 || fds[1].revents != 0) {
      const bool hangup = port_fd >= 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL));
      const std::size_t before = splitter.buffer().size();
      if (port.read(splitter.buffer(), hangup) == LinkPort::Read::Ended) return;
      if (splitter.buffer().size() > before) deliver(splitter.arrived());
    }
    deliver(splitter.expire().frames);
    for (const auto control : state.take_control()) {
      switch (control) {
        case SimulatorControl::Close:
          return;
        case SimulatorControl::Purge:
          port.purge();
          splitter.clear();
          break;
        case SimulatorControl::StartBootloader:
          port.bootloader(true);
          break;
        case SimulatorControl::EndBootloader:
          port.bootloader(false);
          break;
      }
    }
  }
}

class SerialWorkerPort final : public LinkPort {
 public:
  explicit SerialWorkerPort(SerialPort port) : port_(std::move(port)) {}
  ~SerialWorkerPort() override { log::debug(kModule, "Closing serial port"); }

  int fd() const override { return port_.fd(); }

  bool write(const Bytes& frame) override {
    if (const auto written = port_.write_all(frame); !written) {
      log::debug(kModule, "  Error {}", written.error());
    }
    // A failed write is logged and the worker goes on; whether the device is gone is decided in
    // read.
    return true;
  }

  Read read(Bytes& buffer, bool hangup) override {
    std::array<std::uint8_t, kReadSize> chunk{};
    // Gives a byte count, 0, or an error number with its sign turned. Zero alone means nothing was
    // there; together with a hang-up it means the port has ended.
    const ssize_t n = port_.read_some(chunk.data(), chunk.size());
    if (n > 0) {
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
      log::debug(kModule, "USB Received {} bytes: {}, current length {}", n,
                 hex_bytes(chunk.data(), static_cast<std::size_t>(n)), buffer.size());
      return Read::Ok;
    }
    // Unplugging shows as EIO, ENXIO, ENODEV or a hang-up, depending on the driver.
    if ((n < 0 && is_device_gone(static_cast<int>(-n))) || (n == 0 && hangup)) {
      log::debug(kModule, "SIMULATOR Broken pipe - ending read thread");
      return Read::Ended;
    }
    if (n < 0) {
      log::debug(kModule, "SIMULATOR RX error {}", os_error_text(static_cast<int>(-n)));
      // A port that keeps reporting an error would otherwise spin this thread.
      if (hangup) return Read::Ended;
    }
    return Read::Ok;
  }

  void purge() override { port_.flush_input(); }

  void bootloader(bool on) override {
    if (const auto result = switch_bootloader(port_, on); !result) {
      log::debug(kModule, "switch_bootloader({}): {}", on, result.error());
    }
  }

 private:
  SerialPort port_;
};

class FtdiWorkerPort final : public LinkPort {
 public:
  FtdiWorkerPort(std::unique_ptr<FtdiConnection> ftdi, LinkState& state)
      : ftdi_(std::move(ftdi)), state_(state) {}
  ~FtdiWorkerPort() override { ftdi_->close(); }

  // Makes run_worker use its 1 ms polling.
  int fd() const override { return -1; }

  bool write(const Bytes& frame) override {
    if (const auto written = ftdi_->write(frame); !written) {
      log::debug(kModule, "  Write error {}", written.error());
    }
    return true;
  }

  Read read(Bytes& buffer, bool) override {
    const auto data = ftdi_->read();
    if (!data) {
      const int code = data.error();
      // These two codes mark the link as disconnected. reading_ then stays false, so an error that
      // returns with every poll is not logged again. The worker itself carries on until Close or a
      // stop request, because this read never reports Ended.
      if ((code == -4 || code == -9) && reading_) {
        log::debug(kModule, "  SimulatorUnplugged?");
        state_.connected = false;
        reading_ = false;
      } else if (reading_) {
        log::debug(kModule, "  Read error {}", code);
      }
      return Read::Ok;
    }
    buffer.insert(buffer.end(), data->begin(), data->end());
    return Read::Ok;
  }

 private:
  std::unique_ptr<FtdiConnection> ftdi_;
  // Belongs to the LinkState that the worker thread's closure holds, so it outlives this port.
  LinkState& state_;
  bool reading_ = true;
};

class NetworkWorkerPort final : public LinkPort {
 public:
  explicit NetworkWorkerPort(int fd) : fd_(fd) {}
  ~NetworkWorkerPort() override {
    log::debug(kModule, ">>>> Closing TCP connection");
    ::close(fd_);
  }

  int fd() const override { return fd_; }
  std::chrono::milliseconds frame_gap() const override { return kNetworkFrameGap; }

  bool write(const Bytes& frame) override {
    log::debug(kModule, ">>>>>>>> TCP write {} bytes...", frame.size());
    // Without MSG_NOSIGNAL, sending on a connection the head has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0) {
      log::debug(kModule, "  Write error {}", os_error_text());
      return errno == EAGAIN || errno == EINTR;
    }
    // After a partly sent frame the head would take the next frame's first bytes as the missing
    // rest, so a short send ends the link.
    return static_cast<std::size_t>(n) == frame.size();
  }

  Read read(Bytes& buffer, bool) override {
    std::array<std::uint8_t, kReadSize> chunk{};
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
      log::debug(kModule, "TCP Received {} bytes", n);
      return Read::Ok;
    }
    // The socket is non-blocking, so having nothing to read is no end. A result of 0 means the
    // head closed the connection and ends the link without a warning.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::Ok;
    if (n < 0) log::warn(kModule, "Sim TCP read error {}", os_error_text());
    return Read::Ended;
  }

 private:
  int fd_;
};

// A connected, non-blocking, no-delay socket to the head, or an error text.
std::expected<int, std::string> connect_head(const std::string& address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kHeadTcpPort);
  // Takes numeric IPv4 addresses only; a host name is refused here without any lookup.
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    return std::unexpected(std::string("invalid address"));
  }
  auto connected = net::connect_tcp(peer, std::chrono::milliseconds(kConnectTimeoutMs), {}, true);
  if (!connected) return std::unexpected(connected.error());
  const int one = 1;
  // Commands are small frames; without this option TCP may hold one back until earlier data is
  // acknowledged.
  if (::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(os_error_text());
  }
  // The caller now owns the descriptor; NetworkWorkerPort closes it.
  return connected->release();
}

}  // namespace

std::jthread start_serial_worker(std::shared_ptr<LinkState> state, SerialPort port) {
  return start_port_worker(std::move(state), std::make_unique<SerialWorkerPort>(std::move(port)));
}

std::jthread start_port_worker(std::shared_ptr<LinkState> state, std::unique_ptr<LinkPort> port) {
  return std::jthread([state = std::move(state), port = std::move(port)](std::stop_token stop) mutable {
    run_worker(*state, *port, stop);
    // The port is destroyed before finish reports the end, so whoever waits for that can open the
    // same device again.
    port.reset();
    state->finish();
  });
}

std::jthread start_ftdi_worker(std::shared_ptr<LinkState> state, std::unique_ptr<FtdiConnection> ftdi) {
  return std::jthread([state = std::move(state), ftdi = std::move(ftdi)](std::stop_token stop) mutable {
    // Opening happens on the worker thread, so the caller does not wait for the bridge. Only a
    // failed open ends the link; errors from reset and setup are logged and the worker starts
    // anyway.
    if (const auto opened = ftdi->open(); !opened) {
      log::debug(kModule, "Failed to connect to Brask4");
    } else {
      if (const auto reset = ftdi->reset_simulator(); !reset) {
        log::debug(kModule, "reset_simulator error {}", reset.error());
      }
      if (const auto setup = ftdi->setup(); !setup) {
        log::debug(kModule, "ftdi setup error {}", setup.error());
      }
      // Lives in this block only, so the bridge is released before finish runs.
      FtdiWorkerPort worker_port(std::move(ftdi), *state);
      run_worker(*state, worker_port, stop);
    }
    state->finish();
    log::warn(kModule, "Connection is no longer reading!");
  });
}

std::jthread start_network_worker(std::shared_ptr<LinkState> state, std::string address) {
  // Set before the thread exists, since LinkState starts out as connected and the attempt can take
  // up to 3 seconds; the caller would otherwise see a link that is not there yet.
  state->connected = false;
  return std::jthread([state = std::move(state), address = std::move(address)](std::stop_token stop) {
    const auto fd = connect_head(address);
    if (!fd) {
      log::warn(kModule, "Failed to connect to simulator on {}: {}", address, fd.error());
    } else {
      // Unlike the serial links, a network link reports connected while its socket is up.
      state->connected = true;
      NetworkWorkerPort worker_port(*fd);
      run_worker(*state, worker_port, stop);
    }
    // Reached after a failed connect too, so a thread waiting for the end of the link is released
    // either way.
    state->finish();
  });
}

}  // namespace bk
