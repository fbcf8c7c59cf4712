#include "process/commands/head_reasons.h"

#include <cctype>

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

std::string head_being_programmed(std::string_view serial) {
  return fmt::format("{} is being programmed", shown(serial));
}

namespace {

std::string kind_sentence(const std::string& name, SimulatorError::Kind kind) {
  switch (kind) {
    case SimulatorError::NotFound: return head_not_listed(name);
    case SimulatorError::CommsError: return fmt::format("{} did not answer in time", name);
    case SimulatorError::InvalidData: return fmt::format("data for or from {} is not valid", name);
    case SimulatorError::VerifyError: return fmt::format("what was written to {} did not verify", name);
    case SimulatorError::CalibrationMismatch:
      return fmt::format("the calibration does not belong to {}", name);
    case SimulatorError::NotImplemented: return fmt::format("{} cannot do this", name);
    case SimulatorError::NotConnected: return fmt::format("{} is not connected", name);
    case SimulatorError::AlreadyConnected: return fmt::format("{} is already connected", name);
    case SimulatorError::EepromError: return fmt::format("{}'s EEPROM could not be read or written", name);
    case SimulatorError::AlreadyLaunched: return fmt::format("{} has a target in flight already", name);
    case SimulatorError::Interrupted: return fmt::format("the operation on {} was interrupted", name);
    case SimulatorError::NoBootloader: return fmt::format("{} did not answer from its bootloader", name);
  }
  return fmt::format("{} failed", name);
}

// "Not connected" says no more than NotConnected.
bool only_names_the_kind(std::string_view detail, SimulatorError::Kind kind) {
  std::string squeezed;
  for (const char c : detail) {
    if (c != ' ') squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string name;
  for (const char c : to_string(kind)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return squeezed == name;
}

}  // namespace

std::string head_failure(std::string_view serial, const SimulatorError& error) {
  std::string reason = kind_sentence(shown(serial), error.kind());
  // A detail says more than the kind: what the operation knew.
  if (!error.detail().empty() && !only_names_the_kind(error.detail(), error.kind())) {
    reason += ": " + error.detail();
  }
  return reason;
}

}  // namespace bk
