// Discovery: turns whatever is plugged in into open, identified head links. Lists the
// candidate ports (the FTDI head first; otherwise the serial ports whose bridge chips
// heads use, then the user's extra ports), opens each and asks what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "simulator/connection.h"
#include "simulator/link_types.h"

namespace bk {

// A serial port as the system lists it.
struct SerialPortInfo {
  enum class Transport : std::uint8_t { Native, Usb, Bluetooth };
  std::string path;
  Transport transport = Transport::Native;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
};

struct SearchOptions {
  std::optional<std::size_t> limit;
  SimulatorConnectionType preference = SimulatorConnectionType::Default;
  int attempts = 5;
  int bootloader_attempts = 3;
  // "/dev/…" serial devices and "tcp:ADDRESS" heads the user named.
  std::vector<std::string> extra_ports;
  // Only those: the FTDI head and the host's USB serial ports are not probed.
  bool only_extra_ports = false;
  // Ports (device paths, addresses) that links of known heads hold; not opened again.
  std::vector<std::string> held_ports;
  // Links opened record their frames in a trace file there (HeadTrace).
  std::optional<std::filesystem::path> trace_folder;
};

std::vector<SerialPortInfo> list_serial_ports();

// The serial-port filter: a candidate for the ports heads' bridge chips give, else none.
// path_exists decides whether a "/cu." twin of a "/tty." name is there to be opened.
[[nodiscard]] std::optional<SimulatorCandidate> serial_port_candidate(
    const SerialPortInfo& port,
    const std::function<bool(const std::string&)>& path_exists);

// A candidate for one of the user's extra ports; none for a text of another form.
[[nodiscard]] std::optional<SimulatorCandidate> extra_port_candidate(const std::string& text);

// The candidates of one search, in the order they are tried; never a port the jig holds.
std::vector<SimulatorCandidate> search_candidates(const SearchOptions& options);

// Every identified link, in candidate order. A stop requested ends the search at the next
// attempt; what was found by then is returned.
std::vector<SimulatorConnection> devices(const SearchOptions& options, std::stop_token stop = {});

// False when the options leave a search no port to try (only the extra ports, and none
// named): such a search opens nothing and lists nothing, so it can run anywhere at once.
[[nodiscard]] bool may_probe(const SearchOptions& options);

// The candidate's link once it said what it is; none when it did not (or a stop came first).
std::optional<SimulatorConnection> query_device(
    const SimulatorCandidate& candidate, int attempts, int bootloader_attempts,
    std::stop_token stop = {}, const std::optional<std::filesystem::path>& trace_folder = {});

// Heads on the local network are not searched for.
constexpr bool support_wifi_devices() { return false; }

}  // namespace bk
