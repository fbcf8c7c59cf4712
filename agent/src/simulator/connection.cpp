#include "simulator/connection.h"

#include <poll.h>

#include <array>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "simulator/ftdi.h"
#include "simulator/head_trace.h"
#include "common/head_identification.h"
#include "simulator/link_port.h"
#include "simulator/link_state.h"
#include "simulator/serial_port.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::connection";
constexpr std::size_t kDrainSize = 256;

using namespace std::chrono_literals;

// The first byte is the length of the whole frame, itself included, so a bare command code makes a
// frame of 2.
const Bytes kStatusRequest{0x02, head_code::kStatus};
const Bytes kBootloaderStatusRequest{0x02, head_code::kBootloaderStatus};

// The identification reply, decoded and logged.
DeviceTypeReply identify(const Bytes& reply) {
  const DeviceTypeReply decoded = decode_device_query(reply);
  if (decoded.error_reply) {
    log::debug(kModule, "Error response");
  } else {
    // The note decides only what is logged. The decoded reply goes back unchanged, and
    // query_device_type acts on it.
    switch (decoded.note) {
      case DeviceTypeReply::Note::Invalid:
        log::debug(kModule, "Invalid response");
        break;
      case DeviceTypeReply::Note::Unexpected:
        log::debug(kModule, "Unexpected response: {}", hex_bytes(reply));
        break;
      case DeviceTypeReply::Note::UnknownDevice:
      case DeviceTypeReply::Note::None:
        log::debug(kModule, "decode_device_query {}, checksum {}", hex_bytes(reply),
                   identification_checksum(reply));
        if (decoded.note == DeviceTypeReply::Note::UnknownDevice) {
          log::debug(kModule, "Unknown device: {}", hex_bytes(reply));
        }
        break;
    }
  }
  return decoded;
}

// Whatever the head sent before we opened it belongs to nobody.
void drain(SerialPort& port) {
  std::array<std::uint8_t, kDrainSize> chunk{};
  for (;;) {
    pollfd in{port.fd(), POLLIN, 0};
    // One millisecond of silence ends the draining, and so does a failed poll.
    if (::poll(&in, 1, 1) <= 0) return;
    const ssize_t n = port.read_some(chunk.data(), chunk.size());
    // A port that has hung up can keep polling as ready while reads return nothing, so an empty
    // read must also end the loop.
    if (n <= 0) return;
    log::debug(kModule, "Discard {} bytes", n);
  }
}

// The link's trace, when one is asked for; a trace that cannot be written costs the
// link nothing but a warning.
std::shared_ptr<LinkState> link_state(const std::optional<std::filesystem::path>& trace_folder,
                                      const std::string& name) {
  auto state = std::make_shared<LinkState>();
  if (!trace_folder) return state;
  if (auto trace = HeadTrace::create(*trace_folder, name)) {
    log::info(kModule, "Recording the frames of {} in {}", name, (*trace)->path().string());
    state->trace = std::move(*trace);
  } else {
    log::warn(kModule, "Cannot record the frames of {}: {}", name, trace.error());
  }
  return state;
}

}  // namespace

// Numbers start at 1 and are shared by the whole process; the lock keeps two links opened at the
// same time from getting the same one.
std::uint32_t next_connection_id() {
  static std::mutex mutex;
  static std::uint32_t next = 1;
  std::lock_guard lock(mutex);
  return next++;
}

// The serial is provisional, "BK1" for the first link, until set_serial replaces it. It is written
// without serial_mutex because open and attach start the worker only afterwards.
SimulatorConnection::SimulatorConnection(std::string name, std::shared_ptr<LinkState> state,
                                         std::uint8_t device_kind, SimulatorConnectionType type)
    : name_(std::move(name)), state_(std::move(state)) {
  state_->serial = "BK" + std::to_string(next_connection_id());
  identification_.device_kind = device_kind;
  identification_.connection_type = type;
}

std::expected<SimulatorConnection, std::string> SimulatorConnection::open(
    const SimulatorPort& port, const std::optional<std::filesystem::path>& trace_folder) {
  switch (port.kind) {
    case SimulatorPort::Kind::Ftdi: {
      log::debug(kModule, "Open Brask4...");
      auto state = link_state(trace_folder, "bk4");
      SimulatorConnection link("bk4", state, device_kind::kV4, SimulatorConnectionType::Ftdi);
      link.trace_folder_ = trace_folder;
      link.worker_ = start_ftdi_worker(std::move(state), std::make_unique<LinuxFtdiConnection>());
      return link;
    }
    case SimulatorPort::Kind::Usb: {
      auto serial = SerialPort::open(port.path);
      if (!serial) {
        log::debug(kModule, "Error {} opening port {}", serial.error(), port.path);
        return std::unexpected(serial.error());
      }
      if (const auto reset = switch_bootloader(*serial, false); !reset) {
        log::debug(kModule, "switch_bootloader: {}", reset.error());
      }
      drain(*serial);
      auto state = link_state(trace_folder, port.path);
      SimulatorConnection link(port.path, state, device_kind::kUnknown,
                               SimulatorConnectionType::Usb);
      link.reset_lines_ = serial->has_modem_lines();
      link.trace_folder_ = trace_folder;
      link.worker_ = start_serial_worker(std::move(state), std::move(*serial));
      return link;
    }
    case SimulatorPort::Kind::Network: {
      auto state = link_state(trace_folder, port.path);
      SimulatorConnection link(port.path, state, device_kind::kV5Model6,
                               SimulatorConnectionType::WiFi);
      link.reset_lines_ = false;
      link.trace_folder_ = trace_folder;
      link.worker_ = start_network_worker(std::move(state), port.path);
      return link;
    }
  }
  return std::unexpected(std::string("unknown port"));
}

// The kind stays unknown until one of the query methods has had an answer.
SimulatorConnection SimulatorConnection::attach(std::unique_ptr<LinkPort> port, std::string name,
                                                SimulatorConnectionType type) {
  auto state = std::make_shared<LinkState>();
  SimulatorConnection link(std::move(name), state, device_kind::kUnknown, type);
  link.worker_ = start_port_worker(std::move(state), std::move(port));
  return link;
}

// This only queues the request and returns before the port is closed; wait_closed tells when the
// worker is done.
void SimulatorConnection::close() {
  log::debug(kModule, "Close device connection...");
  push_control(SimulatorControl::Close);
}

bool SimulatorConnection::is_connected() const { return state_->connected; }

// Returns at once if the worker has already finished, and false if the time runs out. It does not
// ask for the close itself, so close() has to come first.
bool SimulatorConnection::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->done_mutex);
  return state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void SimulatorConnection::write(Bytes frame) { state_->push_tx(std::move(frame)); }

void SimulatorConnection::push_control(SimulatorControl control) { state_->push_control(control); }

// The receive queue is emptied at once, but the worker handles its part later, so a late frame may
// still arrive. The callers here pause afterwards.
void SimulatorConnection::purge() {
  push_control(SimulatorControl::Purge);
  state_->rx->clear();
}

void SimulatorConnection::start_bootloader() {
  push_control(SimulatorControl::StartBootloader);
  std::this_thread::sleep_for(1s);  // fixed wait: the head restarts into its bootloader
  purge();
  std::this_thread::sleep_for(100ms);  // fixed wait: what it sent while restarting is dropped
}

void SimulatorConnection::end_bootloader() {
  push_control(SimulatorControl::EndBootloader);
  std::this_thread::sleep_for(1s);  // fixed wait: the head restarts into its application
  purge();
  std::this_thread::sleep_for(100ms);  // fixed wait: what it sent while restarting is dropped
}

std::optional<SimulatorData> SimulatorConnection::read_response_with_timeout(
    std::chrono::nanoseconds timeout) {
  return state_->rx->read_with_timeout(timeout);
}

// The queue is shared, so a reader thread can go on holding it after this connection is gone.
std::shared_ptr<RxQueue> SimulatorConnection::get_rx_queue() const { return state_->rx; }

// Returns a copy, so the text stays valid after the lock is released even if set_serial runs next.
std::string SimulatorConnection::get_serial() const {
  std::lock_guard lock(state_->serial_mutex);
  return state_->serial;
}

void SimulatorConnection::set_serial(std::string serial) {
  std::lock_guard lock(state_->serial_mutex);
  state_->serial = std::move(serial);
}

std::pair<std::uint8_t, std::uint8_t> SimulatorConnection::query_device_type(int attempts,
                                                                          std::stop_token stop) {
  while (read_response_with_timeout(100ms)) {
    log::debug(kModule, "Ignore rubbish!");
    std::this_thread::sleep_for(1ms);  // fixed pause of identification after each frame dropped
  }
  std::uint8_t kind = device_kind::kUnknown;
  std::uint8_t arch = 0;
  for (int attempt = 0; attempt < attempts && kind == device_kind::kUnknown; ++attempt) {
    if (state_->rx->closed() || stop.stop_requested()) break;
    purge();
    std::this_thread::sleep_for(50ms);  // fixed wait of identification before each request
    log::debug(kModule, "query_device_type: request_status...");
    send_command(kStatusRequest);
    const auto reply = read_response_with_timeout(2s);
    if (!reply) continue;
    const DeviceTypeReply decoded = identify(*reply);
    if (decoded.error_reply) {
      send_command(kBootloaderStatusRequest);
      const auto status = read_response_with_timeout(2s);
      if (status) {
        const BootloaderStatus bootloader = decode_bootloader_status(*status);
        arch = bootloader.arch;
        if (bootloader.version) identification_.bootloader_version = bootloader.version;
        kind = device_kind::kBootloader;
      } else {
        kind = device_kind::kErrorNoBootloader;
      }
      log::debug(kModule, "bootloader_status={}, bootloader_version={}",
                 status ? hex_bytes(*status) : std::string("None"),
                 identification_.bootloader_version.value_or(0));
      continue;
    }
    kind = decoded.kind;
    if (decoded.firmware) identification_.firmware = decoded.firmware;
    if (decoded.model) identification_.model = decoded.model;
    if (decoded.device_id) identification_.device_id = decoded.device_id;
  }
  identification_.device_kind = kind;
  identification_.arch = arch;
  return {kind, arch};
}

std::uint8_t SimulatorConnection::query_bootloader(int attempts, std::stop_token stop) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (state_->rx->closed() || stop.stop_requested()) break;
    start_bootloader();
    log::debug(kModule, "query_bootloader: bootloader_status...");
    send_command(kBootloaderStatusRequest);
    const auto reply = read_response_with_timeout(2s);
    if (!reply || reply->size() <= 2 || (*reply)[1] != head_code::kBootloaderStatusReply) continue;
    const std::uint8_t arch = reply->size() >= 8 ? (*reply)[7] : 0;
    identification_.device_kind = device_kind::kBootloader;
    identification_.arch = arch;
    identification_.model = 'B';
    identification_.bootloader_version = (*reply)[2];
    log::debug(kModule, "bootloader_status architecture={} version={}", arch, (*reply)[2]);
    return device_kind::kBootloader;
  }
  return device_kind::kUnknown;
}

}  // namespace bk
