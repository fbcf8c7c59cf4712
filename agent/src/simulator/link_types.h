// The small value types of a head link: where a head is reached, how, and what its
// worker may be asked to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk {

enum class SimulatorConnectionType : std::uint8_t {
  Unknown = 0,
  Default = 1,
  Usb = 2,
  Ftdi = 3,
  WiFi = 4,
};

std::string_view to_string(SimulatorConnectionType type);

enum class SimulatorControl : std::uint8_t {
  Close = 0,
  Purge = 1,
  StartBootloader = 2,
  EndBootloader = 3,
};

// Where a head is reached: the FTDI head, a serial device path, or an IP address (the
// head's port is always 8112).
struct SimulatorPort {
  enum class Kind : std::uint8_t { Ftdi, Usb, Network };
  Kind kind = Kind::Usb;
  std::string path;  // Usb: device path; Network: IP address text

  static SimulatorPort ftdi() { return {Kind::Ftdi, {}}; }
  static SimulatorPort usb(std::string path) { return {Kind::Usb, std::move(path)}; }
  static SimulatorPort network(std::string address) { return {Kind::Network, std::move(address)}; }

  // "Ftdi", "Usb(/dev/ttyUSB0)", "Network(10.0.0.7)".
  std::string to_string() const;
  bool operator==(const SimulatorPort&) const = default;
};

inline constexpr std::uint16_t kHeadTcpPort = 8112;

// What identification learnt about the device behind a link.
struct SimulatorIdentification {
  std::optional<std::uint8_t> firmware;
  std::optional<std::uint8_t> bootloader_version;
  std::optional<std::uint16_t> usb_vid;
  std::optional<std::uint16_t> usb_pid;
  std::uint8_t device_kind = 0;
  std::uint8_t arch = 0;  // meaningful for device kind 6
  std::optional<std::uint8_t> model;
  std::uint8_t bootloader_arch = 0;
  SimulatorConnectionType connection_type = SimulatorConnectionType::Unknown;
  // From the long identification reply; tells apart links that reach the same head.
  std::optional<std::uint32_t> device_id;
  // The types of further links found to the same head.
  std::vector<SimulatorConnectionType> alt_connection_types;
};

}  // namespace bk

namespace bk {

// One port that may hold a head, as discovery lists it.
struct SimulatorCandidate {
  SimulatorPort port;
  std::string device_type;  // always empty
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  SimulatorConnectionType connection_type = SimulatorConnectionType::Usb;
};

}  // namespace bk
