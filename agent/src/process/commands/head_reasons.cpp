#include "process/commands/head_reasons.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace bk {
namespace {

// A client-given name goes back in a reply, so it is kept short and printable.
std::string shown(std::string_view serial) {
  std::string name(serial.substr(0, 64));
  if (!is_valid_utf8(name)) return "(a name that is not UTF-8)";
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return name;
}

}  // namespace

std::string head_not_listed(std::string_view serial) {
  return fmt::format("head {} is not in the head list", shown(serial));
}

std::string head_not_ready(std::string_view serial, unsigned state) {
  return fmt::format("{} is not ready (state {}): connect it first", shown(serial), state);
}

std::string head_failure(std::string_view serial, const SimulatorError& error) {
  const std::string name = shown(serial);
  switch (error.kind()) {
    case SimulatorError::NotFound: return head_not_listed(serial);
    case SimulatorError::CommsError: return fmt::format("{} did not answer in time", name);
    case SimulatorError::InvalidData: return fmt::format("{} sent an answer that cannot be read", name);
    case SimulatorError::VerifyError: return fmt::format("what was written to {} did not verify", name);
    case SimulatorError::CalibrationMismatch:
      return fmt::format("the calibration does not belong to {}", name);
    case SimulatorError::NotImplemented: return fmt::format("{} cannot do this", name);
    case SimulatorError::NotConnected: return fmt::format("{} is not connected", name);
    case SimulatorError::AlreadyConnected: return fmt::format("{} is already connected", name);
    case SimulatorError::AlreadyLaunched: return fmt::format("{} has a target in flight already", name);
    case SimulatorError::EepromError: return fmt::format("{}'s EEPROM could not be read or written", name);
  }
  return fmt::format("{} failed", name);
}

}  // namespace bk
