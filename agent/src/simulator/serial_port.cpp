/*
 * Opens a serial device, puts it in raw 115200 8N1 mode and wraps the descriptor in an object that
 * closes it when it goes. The descriptor is non-blocking, so writes poll for room against a
 * deadline and reads hand back whatever is there. The two modem lines share one setter, and
 * switch_bootloader drives them in a fixed order to reset a head into its bootloader or its
 * application. System failures come back as error texts, except that read_some returns a negative
 * errno.
 */
#include "simulator/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "common/os_error.h"
#include "platform/log.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::connection";
}

std::expected<SerialPort, std::string> SerialPort::open(const std::string& path, PortHolder holder) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES) {
      log::warn(kModule,
                "No permission to open {}: add your user to the \"dialout\" group "
                "(sudo usermod -aG dialout $USER, then log in again) or install the udev "
                "rules from packaging/udev",
                path);
    }
    return std::unexpected(os_error_text(error));
  }
  // The object takes the descriptor before any further step can fail, so the early returns below
  // close it through the destructor.
  SerialPort port(fd, path, holder);
  // From here on, other opens of the device fail with EBUSY unless the process is privileged.
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return std::unexpected(os_error_text());
  }
  termios tty{};
  if (::tcgetattr(fd, &tty) != 0) return std::unexpected(os_error_text());
  ::cfmakeraw(&tty);
  // cfmakeraw leaves the stop bits and hardware flow control as the last user of the device set
  // them, so they are cleared here.
  tty.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once with what has arrived, even if that is nothing.
  tty.c_cc[VMIN] = 0;
  tty.c_cc[VTIME] = 0;
  ::cfsetispeed(&tty, B115200);
  ::cfsetospeed(&tty, B115200);
  if (::tcsetattr(fd, TCSANOW, &tty) != 0) return std::unexpected(os_error_text());
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      claim_(std::move(other.claim_)) {}

// Closes its own descriptor before taking the other's; the -1 left behind keeps the moved-from
// object from closing it again.
SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The two requests set or clear just the given bit, so changing RTS leaves DTR as it was, and the
// reverse.
std::expected<void, std::string> SerialPort::set_line(int line, bool on) {
  if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0) return std::unexpected(os_error_text());
  return {};
}

bool SerialPort::has_modem_lines() const {
  int lines = 0;
  return ::ioctl(fd_, TIOCMGET, &lines) == 0;
}

std::expected<void, std::string> SerialPort::set_speed(std::uint32_t baud) {
  speed_t speed = 0;
  switch (baud) {
    case 115200: speed = B115200; break;
    case 230400: speed = B230400; break;
    case 460800: speed = B460800; break;
    case 921600: speed = B921600; break;
    default: return std::unexpected("unsupported speed " + std::to_string(baud));
  }
  termios tty{};
  if (::tcgetattr(fd_, &tty) != 0) return std::unexpected(os_error_text());
  ::cfsetispeed(&tty, speed);
  ::cfsetospeed(&tty, speed);
  if (::tcsetattr(fd_, TCSANOW, &tty) != 0) return std::unexpected(os_error_text());
  return {};
}

std::expected<void, std::string> SerialPort::set_rts(bool on) { return set_line(TIOCM_RTS, on); }
std::expected<void, std::string> SerialPort::set_dtr(bool on) { return set_line(TIOCM_DTR, on); }

std::expected<void, std::string> SerialPort::write_all(const Bytes& bytes) {
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(os_error_text());
    // Rounded down to whole milliseconds, so less than one left counts as timed out. The result of
    // poll is not needed: the next write shows whether there is room.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(os_error_text(ETIMEDOUT));
    pollfd out{fd_, POLLOUT, 0};
    ::poll(&out, 1, static_cast<int>(left.count()));
  }
  return {};
}

ssize_t SerialPort::read_some(std::uint8_t* buffer, std::size_t size) {
  const ssize_t n = ::read(fd_, buffer, size);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EINTR) return 0;
  return -errno;
}

void SerialPort::flush_input() { ::tcflush(fd_, TCIFLUSH); }

// DTR has to be set while RTS holds the head in reset, because the head is let go right after it.
std::expected<void, std::string> switch_bootloader(SerialPort& port, bool bootloader) {
  using namespace std::chrono_literals;
  auto result = port.set_rts(true);
  if (!result) return result;
  std::this_thread::sleep_for(50ms);  // fixed wait: the head held in reset
  result = port.set_dtr(bootloader);
  if (result) {
    result = port.set_rts(false);
    if (result) std::this_thread::sleep_for(250ms);  // fixed wait: the head starts again
  }
  // Also reached when setting DTR failed, so that the head is not left in reset. The earlier error
  // wins over one from this release.
  const auto released = port.set_rts(false);
  if (result && !released) result = released;
  return result;
}

// Takes a positive errno, so a negative result of read_some must be negated first.
bool is_device_gone(int error_number) {
  switch (error_number) {
    case EPIPE:
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
      return true;
    default:
      return false;
  }
}

}  // namespace bk
