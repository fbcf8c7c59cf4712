/*
 * Drives a serial port from one worker thread, which alone touches it once started. Callers queue
 * controls in a channel and count them in an eventfd; the worker polls that together with the
 * port, carries out the controls and turns received bytes into packets. wait_response takes those
 * packets from a second queue, guarded by queue_mutex_. A failed control, a Restart or a Stop ends
 * the worker, which closes the port and then releases whoever is waiting.
 */
#include "simulator/programmer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/log.h"
#include "simulator/rom_protocol.h"
#include "simulator/serial_port.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::programmer";
constexpr std::size_t kReadSize = 256;
// Writes of this size or more get no TX line, which keeps full 1024-byte flash blocks out of the
// output.
constexpr std::size_t kPrintedWriteLimit = 128;
constexpr std::uint32_t kStartBaud = 115200;

using namespace std::chrono_literals;

class SerialProgrammerPort final : public ProgrammerPort {
 public:
  explicit SerialProgrammerPort(SerialPort port)
      : port_(std::move(port)), path_(port_.path()), has_lines_(port_.has_modem_lines()) {
    if (!has_lines_) {
      log::info(kModule, "{} has no modem lines: line changes are logged, not made", path_);
    }
  }

  int fd() const override { return port_.fd(); }
  std::size_t read(std::uint8_t* buffer, std::size_t size) override {
    const ssize_t n = port_.read_some(buffer, size);
    // An error and an empty read both give 0; the worker tells a dead line by poll's flags
    // instead.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool write(const Bytes& bytes) override { return port_.write_all(bytes).has_value(); }
  bool set_rts(bool on) override { return set_line("RTS", on, [&] { return port_.set_rts(on); }); }
  bool set_dtr(bool on) override { return set_line("DTR", on, [&] { return port_.set_dtr(on); }); }
  bool reopen(std::uint32_t baud) override {
    { SerialPort closing = std::move(port_); }
    auto reopened = SerialPort::open(path_);
    if (!reopened) return false;
    port_ = std::move(*reopened);
    return port_.set_speed(baud).has_value();
  }
  bool discard_input() override {
    port_.flush_input();
    return true;
  }

 private:
  template <class Change>
  bool set_line(const char* line, bool on, Change change) {
    if (!has_lines_) {
      log::debug(kModule, "{} {} (no modem lines)", line, on ? "on" : "off");
      // Reported as success, so that the reset sequences carry on over a pseudo-terminal.
      return true;
    }
    return change().has_value();
  }

  // Declared first because the constructor initialises path_ and has_lines_ from it.
  SerialPort port_;
  std::string path_;
  bool has_lines_;
};

}  // namespace

std::expected<std::unique_ptr<ProgrammerPort>, std::string> open_programmer_port(const std::string& path) {
  auto port = SerialPort::open(path);
  if (!port) return std::unexpected(port.error());
  if (auto speed = port->set_speed(kStartBaud); !speed) return std::unexpected(speed.error());
  return std::make_unique<SerialProgrammerPort>(std::move(*port));
}

std::expected<std::unique_ptr<Programmer>, ProgramFailure> Programmer::open(const std::string& port_name) {
  auto port = open_programmer_port(port_name);
  if (!port) return std::unexpected(ProgramFailure{ProgramFailure::Kind::PortUnavailable, 0, port.error()});
  return std::make_unique<Programmer>(std::move(*port));
}

Programmer::Programmer(std::unique_ptr<ProgrammerPort> port)
    : port_(std::move(port)),
      controls_(Channel<ProgrammerControl>::make()),
      control_queued_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
  // The worker then skips its loop and marks itself ended, so waits return at once instead of
  // timing out.
  if (!control_queued_.valid()) log::error(kModule, "eventfd: {}", std::strerror(errno));
  // Started last, since the worker uses the other members straight away.
  worker_ = std::jthread([this](std::stop_token stop) { worker(stop); });
}

Programmer::~Programmer() {
  // The stop request alone does not interrupt poll; the count written with this control does.
  // Controls still queued behind the one in progress are dropped, whereas close() lets the earlier
  // ones run first.
  send(ProgrammerControl::of(ProgrammerControl::Kind::Stop));
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void Programmer::send(ProgrammerControl control) {
  // Queued before it is counted: the other way round, the worker could use up the count on an
  // empty channel and leave the control stranded until the next one.
  if (!controls_->send(std::move(control))) return;
  const std::uint64_t one = 1;
  // An eventfd write fails only when its counter is full, and then the worker wakes anyway.
  [[maybe_unused]] const auto woken = ::write(control_queued_.get(), &one, sizeof one);
}

void Programmer::output_packet(Bytes packet) {
  {
    std::lock_guard lock(queue_mutex_);
    responses_.push_back(std::move(packet));
  }
  response_arrived_.notify_one();
}

std::optional<Bytes> Programmer::wait_response(std::uint8_t code, std::chrono::milliseconds timeout) {
  // Fixed once, so unrelated packets do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    while (!responses_.empty()) {
      Bytes packet = std::move(responses_.front());
      responses_.pop_front();
      // Waiting for a register read with two SYNC answers queued ahead drops both and returns the
      // third packet. Only the code is compared, so requests with the same code are to be answered
      // one at a time.
      if (packet.size() > 2 && packet[0] == 0x01 && packet[1] == code) return packet;
    }
    // Checked after the queue is drained, so an answer that came before the worker ended is still
    // delivered.
    if (worker_ended_) return std::nullopt;  // the port is gone: waiting would only use up the time-out
    if (!response_arrived_.wait_until(lock, deadline, [&] { return !responses_.empty() || worker_ended_; })) {
      return std::nullopt;
    }
  }
}

std::optional<Bytes> Programmer::read_register(std::uint32_t address) {
  send(ProgrammerControl::write(rom::read_reg_command(address)));
  // Gives the whole packet, whatever status it carries; only silence or an ended worker gives
  // none.
  return wait_response(rom::kReadReg, 1s);
}

std::optional<Bytes> Programmer::write_register(std::uint32_t address, std::uint32_t value) {
  send(ProgrammerControl::write(rom::write_reg_command(address, value, 0xFFFFFFFF, 0)));
  return wait_response(rom::kWriteReg, 1s);
}

// Sleeps in poll(2) until bytes come or a control is queued; takes at most one control
// per pass, between reads, so that the controls run in the order they were sent.
void Programmer::worker(std::stop_token stop) {
  // Kept across reads, since a packet may arrive in several pieces.
  rom::FrameExtractor frames;
  std::uint8_t buffer[kReadSize];
  bool line_ended = false;  // hung up: only the controls (a reopen, the stop) matter now
  while (!stop.stop_requested() && control_queued_.valid()) {
    // The descriptor is asked for on each pass because a reopen can change it. poll ignores -1; a
    // hung-up descriptor would otherwise make it return at once, over and over.
    pollfd waits[2] = {{control_queued_.get(), POLLIN, 0}, {line_ended ? -1 : port_->fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn(kModule, "poll: {}", std::strerror(errno));
      break;
    }
    // Any event leads to a read, so bytes that arrived before a hang-up are taken before the line
    // is given up.
    if (waits[1].revents != 0) {
      const std::size_t n = port_->read(buffer, sizeof buffer);
      if (n > 0) {
        for (auto& packet : frames.feed(std::span(buffer, n))) output_packet(std::move(packet));
      } else if ((waits[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        line_ended = true;
      }
    }
    if ((waits[0].revents & POLLIN) == 0) continue;
    std::uint64_t taken = 0;
    // Semaphore mode takes one from the count: with three controls queued, two remain, the next
    // poll returns at once and the port gets its turn in between.
    if (::read(control_queued_.get(), &taken, sizeof taken) != sizeof taken) continue;
    auto control = controls_->try_recv();
    if (!control) continue;
    if (control->kind == ProgrammerControl::Kind::SetBaudRate) line_ended = false;  // a fresh port
    if (!run_control(*control)) break;
  }
  // The port is free for the head's link as soon as the worker ends.
  port_.reset();
  {
    // Set after the port is closed, and under the lock so that a waiter cannot miss it between its
    // check and its sleep.
    std::lock_guard lock(queue_mutex_);
    worker_ended_ = true;
  }
  response_arrived_.notify_all();
}

// Carries out one control; false ends the worker.
bool Programmer::run_control(const ProgrammerControl& control) {
  // Returns false so that a case can return it directly and end the worker.
  const auto fail = [](const char* text) {
    log::warn(kModule, "{}", text);
    std::printf("%s\n", text);
    return false;
  };
  const auto lines = [&](bool rts, bool dtr) {
    if (!port_->set_rts(rts)) return fail(rts ? "Failed to set RTS high" : "Failed to set RTS low");
    if (!port_->set_dtr(dtr)) return fail(dtr ? "Failed to set DTR high" : "Failed to set DTR low");
    return true;
  };
  const auto dtr = [&](bool on) {
    return port_->set_dtr(on) || fail(on ? "Failed to set DTR high" : "Failed to set DTR low");
  };
  switch (control.kind) {
    case ProgrammerControl::Kind::Write:
      if (control.bytes.size() < kPrintedWriteLimit) std::printf("TX %s\n", rom::bracketed_hex(control.bytes).c_str());
      if (!port_->write(control.bytes)) return fail("Error writing to port");
      // Counted only after a successful write.
      bytes_written_ += control.bytes.size();
      ++requests_written_;
      return true;
    case ProgrammerControl::Kind::EnterBootloader:
      // The worker sleeps through this sequence, so a SYNC sent meanwhile stays queued until the
      // lines have settled.
      if (!lines(true, false)) return false;
      std::this_thread::sleep_for(100ms);  // fixed wait of start_bootloader_mode: the chip held in reset
      if (!lines(false, true)) return false;
      std::this_thread::sleep_for(10ms);  // fixed wait of start_bootloader_mode: GPIO0 low as it starts
      return dtr(false);
    case ProgrammerControl::Kind::SetBaudRate: {
      const Bytes packet = rom::set_baudrate_command(control.rate);
      std::printf("Change baud rate to %u (%s)\n", control.rate, rom::bracketed_hex(packet).c_str());
      // Sent at the old speed, before the port changes its own. The answer is not waited for:
      // input present after the pause is discarded, so callers should not expect a response to
      // this control.
      if (!port_->write(packet)) return fail("Error writing to port");
      bytes_written_ += packet.size();
      ++requests_written_;
      if (!port_->reopen(control.rate)) return fail("Error reopening port");
      std::this_thread::sleep_for(250ms);  // fixed wait of the speed switch: the ROM changes its rate
      return port_->discard_input() || fail("Clear buffer failed");
    }
    case ProgrammerControl::Kind::AssertRts:
      return port_->set_rts(true) || fail("Failed to set RTS high");
    case ProgrammerControl::Kind::Restart:
      if (lines(true, false)) {
        std::this_thread::sleep_for(100ms);  // fixed wait of restart_device: the chip held in reset
        if (dtr(true)) {
          std::this_thread::sleep_for(10ms);  // fixed wait of restart_device
          (void)dtr(false);
        }
      }
      // Ends the worker whether or not the lines could be changed; controls queued after a Restart
      // are never run.
      return false;
    case ProgrammerControl::Kind::Stop:
      break;
  }
  return false;  // Stop
}

}  // namespace bk
