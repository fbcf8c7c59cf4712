/*
 * Finds heads on the USB bus through libusb and drives one through a libftdi context. The worker
 * calls open() first, since the calls after it use the context made there, then reset_simulator()
 * and setup(), and then reads and writes until the link ends. libftdi's negative codes go back to
 * the caller unchanged. The context is released in the destructor, as close() does nothing.
 */
#include "simulator/ftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <chrono>
#include <thread>

#include "platform/log.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::ftdi";
}

std::vector<SimulatorCandidate> FtdiDiscovery::find_ftdi() {
  std::vector<SimulatorCandidate> candidates;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return candidates;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (descriptor.idVendor == kFtdiVendor && descriptor.idProduct == kFtdiProduct) {
      candidates.push_back({SimulatorPort::ftdi(), {}, std::nullopt, std::nullopt,
                            SimulatorConnectionType::Ftdi});
    }
  }
  // A negative count means the listing failed and there is no list to free. The 1 also drops the
  // list's reference on each device; the candidates hold none.
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return candidates;
}

LinuxFtdiConnection::~LinuxFtdiConnection() {
  if (context_) {
    ftdi_usb_close(context_);
    ftdi_free(context_);
  }
}

std::expected<void, std::string> LinuxFtdiConnection::open() {
  context_ = ftdi_new();
  if (!context_) return std::unexpected(std::string("No device"));
  ftdi_set_interface(context_, INTERFACE_A);
  const int code = ftdi_usb_open(context_, kFtdiVendor, kFtdiProduct);
  log::debug(kModule, "ftdi_usb_open returned {}", code);
  if (code != 0) return std::unexpected(std::string("No device"));
  return {};
}

std::expected<void, int> LinuxFtdiConnection::setup() {
  // The braces run all four calls, left to right, before the loop looks at a code. A failed reset
  // therefore does not keep the baud rate from being set, and the first negative code is the one
  // returned.
  for (const int code : {ftdi_usb_reset(context_), ftdi_tcioflush(context_),
                         ftdi_set_latency_timer(context_, 2),
                         ftdi_set_baudrate(context_, 125000)}) {
    if (code < 0) return std::unexpected(code);
  }
  return {};
}

std::expected<void, int> LinuxFtdiConnection::reset_simulator() {
  using namespace std::chrono_literals;
  int code = ftdi_setrts(context_, 1);
  if (code < 0) return std::unexpected(code);
  std::this_thread::sleep_for(50ms);  // fixed wait: the head held in reset
  code = ftdi_setrts(context_, 0);
  if (code >= 0) std::this_thread::sleep_for(250ms);  // fixed wait: the head starts again
  // Released again even when the first release failed, for a second chance to let the head out of
  // reset; the first error is still the one reported.
  const int released = ftdi_setrts(context_, 0);
  if (code < 0) return std::unexpected(code);
  if (released < 0) return std::unexpected(released);
  return {};
}

std::expected<Bytes, int> LinuxFtdiConnection::read() {
  Bytes buffer(256);
  const int n = ftdi_read_data(context_, buffer.data(), static_cast<int>(buffer.size()));
  if (n < 0) return std::unexpected(n);
  // Cut to what came: 3 bytes read leave a buffer of 3, and no bytes leave it empty, which counts
  // as success.
  buffer.resize(static_cast<std::size_t>(n));
  if (n > 0) log::debug(kModule, "Read {}", hex_bytes(buffer));
  return buffer;
}

std::expected<void, int> LinuxFtdiConnection::write(const Bytes& bytes) {
  const int n = ftdi_write_data(context_, bytes.data(), static_cast<int>(bytes.size()));
  if (n < 0) return std::unexpected(n);
  log::debug(kModule, "Wrote {} bytes", n);
  return {};
}

}  // namespace bk
