/*
 * Turns connection types and ports into text; a type value outside the enumeration reads as
 * "Unknown", and a port kind outside its own gives an empty string.
 */
#include "simulator/link_types.h"

namespace bk {

std::string_view to_string(SimulatorConnectionType type) {
  switch (type) {
    case SimulatorConnectionType::Unknown: return "Unknown";
    case SimulatorConnectionType::Default: return "Default";
    case SimulatorConnectionType::Usb: return "Usb";
    case SimulatorConnectionType::Ftdi: return "Ftdi";
    case SimulatorConnectionType::WiFi: return "WiFi";
  }
  return "Unknown";
}

std::string SimulatorPort::to_string() const {
  switch (kind) {
    case Kind::Ftdi: return "Ftdi";
    case Kind::Usb: return "Usb(" + path + ")";
    case Kind::Network: return "Network(" + path + ")";
  }
  return {};
}

}  // namespace bk
