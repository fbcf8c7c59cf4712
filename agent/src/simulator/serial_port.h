// A serial device opened the way heads need it: 115200 baud 8N1, raw, no flow control,
// non-blocking, and exclusive so that two programs never share a head. Within the agent,
// an open port is also held in the port claims under its holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>

#include "simulator/frames.h"
#include "simulator/port_claims.h"

namespace bk {

class SerialPort {
 public:
  [[nodiscard]] static std::expected<SerialPort, std::string> open(
      const std::string& path, PortHolder holder = PortHolder::Head);
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // False for a device without modem control lines (a pseudo-terminal).
  [[nodiscard]] bool has_modem_lines() const;
  // 115200, 230400, 460800 or 921600 baud; an error text for other speeds.
  [[nodiscard]] std::expected<void, std::string> set_speed(std::uint32_t baud);

  // The modem control lines; an error text when the device has none (a pseudo-terminal).
  [[nodiscard]] std::expected<void, std::string> set_rts(bool on);
  [[nodiscard]] std::expected<void, std::string> set_dtr(bool on);

  // Writes the whole frame, waiting at most a second for room; an error text otherwise.
  [[nodiscard]] std::expected<void, std::string> write_all(const Bytes& bytes);
  // One non-blocking read: the count (0 when nothing is waiting) or -errno.
  [[nodiscard]] ssize_t read_some(std::uint8_t* buffer, std::size_t size);
  // Throws away what the system has received but nobody read.
  void flush_input();

 private:
  SerialPort(int fd, std::string path, PortHolder holder)
      : fd_(fd), path_(std::move(path)), claim_(path_, holder) {}
  std::expected<void, std::string> set_line(int line, bool on);

  int fd_ = -1;
  std::string path_;
  PortClaim claim_;
};

// Resets the head through RTS with DTR choosing the bootloader (true) or the application;
// the first line-control error, if any.
[[nodiscard]] std::expected<void, std::string> switch_bootloader(SerialPort& port, bool bootloader);

// True for the errors that mean the device itself is gone (unplugged).
[[nodiscard]] bool is_device_gone(int error_number);

}  // namespace bk
