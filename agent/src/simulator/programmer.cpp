#include "simulator/programmer.h"

#include <poll.h>

#include <cstdio>
#include <thread>

#include "platform/log.h"
#include "simulator/rom_protocol.h"
#include "simulator/serial_port.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::programmer";
constexpr std::size_t kReadSize = 256;
constexpr auto kReadTimeout = std::chrono::milliseconds(1);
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

  std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override {
    pollfd in{port_.fd(), POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    const ssize_t n = port_.read_some(buffer, size);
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
      return true;
    }
    return change().has_value();
  }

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
    : port_(std::move(port)), controls_(Channel<ProgrammerControl>::make()) {
  worker_ = std::jthread([this](std::stop_token stop) { worker(stop); });
}

Programmer::~Programmer() {
  (void)controls_->send(ProgrammerControl::of(ProgrammerControl::Kind::Stop));
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void Programmer::send(ProgrammerControl control) { (void)controls_->send(std::move(control)); }

void Programmer::output_packet(Bytes packet) {
  std::lock_guard lock(queue_mutex_);
  responses_.push_back(std::move(packet));
}

std::optional<Bytes> Programmer::wait_response(std::uint8_t code, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(queue_mutex_);
      while (!responses_.empty()) {
        Bytes packet = std::move(responses_.front());
        responses_.pop_front();
        if (packet.size() > 2 && packet[0] == 0x01 && packet[1] == code) return packet;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::optional<Bytes> Programmer::read_register(std::uint32_t address) {
  send(ProgrammerControl::write(rom::read_reg_command(address)));
  return wait_response(rom::kReadReg, 1s);
}

std::optional<Bytes> Programmer::write_register(std::uint32_t address, std::uint32_t value) {
  send(ProgrammerControl::write(rom::write_reg_command(address, value, 0xFFFFFFFF, 0)));
  return wait_response(rom::kWriteReg, 1s);
}

void Programmer::worker(std::stop_token stop) {
  rom::FrameExtractor frames;
  std::uint8_t buffer[kReadSize];
  while (!stop.stop_requested()) {
    const std::size_t n = port_->read(buffer, sizeof buffer, kReadTimeout);
    if (n > 0) {
      for (auto& packet : frames.feed(std::span(buffer, n))) output_packet(std::move(packet));
    }
    auto control = controls_->try_recv();
    if (control && !run_control(*control)) break;
  }
  // The port is free for the head's link as soon as the worker ends.
  port_.reset();
}

// Carries out one control; false ends the worker.
bool Programmer::run_control(const ProgrammerControl& control) {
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
      bytes_written_ += control.bytes.size();
      return true;
    case ProgrammerControl::Kind::EnterBootloader:
      if (!lines(true, false)) return false;
      std::this_thread::sleep_for(100ms);
      if (!lines(false, true)) return false;
      std::this_thread::sleep_for(10ms);
      return dtr(false);
    case ProgrammerControl::Kind::SetBaudRate: {
      const Bytes packet = rom::set_baudrate_command(control.rate);
      std::printf("Change baud rate to %u (%s)\n", control.rate, rom::bracketed_hex(packet).c_str());
      if (!port_->write(packet)) return fail("Error writing to port");
      bytes_written_ += packet.size();
      if (!port_->reopen(control.rate)) return fail("Error reopening port");
      std::this_thread::sleep_for(250ms);
      return port_->discard_input() || fail("Clear buffer failed");
    }
    case ProgrammerControl::Kind::AssertRts:
      return port_->set_rts(true) || fail("Failed to set RTS high");
    case ProgrammerControl::Kind::Restart:
      if (lines(true, false)) {
        std::this_thread::sleep_for(100ms);
        if (dtr(true)) {
          std::this_thread::sleep_for(10ms);
          (void)dtr(false);
        }
      }
      return false;
    case ProgrammerControl::Kind::Stop:
      break;
  }
  return false;  // Stop
}

}  // namespace bk
