// SimulatorConnection: the byte link to one head over a serial device, the FTDI bridge
// or TCP. One worker thread owns the port; everybody else uses the link's queues, so
// commands may be queued from any thread. Frames received are split and queued for the
// head's reader. The link owns its worker: dropping the link stops and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "simulator/frames.h"
#include "simulator/link_types.h"
#include "simulator/rx_queue.h"

namespace bk {

struct LinkState;
class LinkPort;

class SimulatorConnection {
 public:
  // Opens the port and starts its worker. Only a serial device can fail here; the FTDI
  // and network links connect in their worker.
  // With a trace folder, the link records its frames in a file there (HeadTrace).
  [[nodiscard]] static std::expected<SimulatorConnection, std::string> open(
      const SimulatorPort& port, const std::optional<std::filesystem::path>& trace_folder = {});
  // A link over a port of the caller's (a test's head in memory), named `name`.
  [[nodiscard]] static SimulatorConnection attach(std::unique_ptr<LinkPort> port, std::string name,
                                                  SimulatorConnectionType type);

  // Device path, "bk4", or the IP address text.
  const std::string& name() const { return name_; }
  SimulatorIdentification& identification() { return identification_; }
  const SimulatorIdentification& identification() const { return identification_; }

  // Queues Close; the worker ends and closes the port. Returns at once.
  void close();
  bool is_connected() const;
  // Waits (bounded) until the worker has ended; true when it has.
  bool wait_closed(std::chrono::milliseconds timeout) const;

  void write(Bytes frame);
  void send_command(Bytes frame) { write(std::move(frame)); }
  void push_control(SimulatorControl control);
  // Queues Purge and forgets the frames already received.
  void purge();
  void start_bootloader();
  void end_bootloader();
  // False when start_bootloader cannot work: a network head, or a serial device without
  // modem control lines (a pseudo-terminal); such a head enters its bootloader by hand.
  bool has_reset_lines() const { return reset_lines_; }
  // Where the link records its frames; a link opened again on its port records there too.
  const std::optional<std::filesystem::path>& trace_folder() const { return trace_folder_; }

  [[nodiscard]] std::optional<SimulatorData> read_response_with_timeout(
      std::chrono::nanoseconds timeout);
  std::shared_ptr<RxQueue> get_rx_queue() const;

  std::string get_serial() const;
  void set_serial(std::string serial);

  // Identification on a freshly opened link: (device kind, architecture byte). A stop
  // requested ends the attempts before the next one.
  std::pair<std::uint8_t, std::uint8_t> query_device_type(int attempts, std::stop_token stop = {});
  // Probes the bootloader; leaves the head in it. The device kind (6 or 0).
  std::uint8_t query_bootloader(int attempts, std::stop_token stop = {});

 private:
  SimulatorConnection(std::string name, std::shared_ptr<LinkState> state,
                      std::uint8_t device_kind, SimulatorConnectionType type);

  std::string name_;
  std::shared_ptr<LinkState> state_;
  SimulatorIdentification identification_;
  bool reset_lines_ = true;
  std::optional<std::filesystem::path> trace_folder_;
  std::jthread worker_;
};

// The process-wide counter behind the "BK{n}" names of new links.
std::uint32_t next_connection_id();

}  // namespace bk
