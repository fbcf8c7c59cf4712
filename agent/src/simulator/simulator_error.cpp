/*
 * Turns error kinds and whole errors into the text that logs show.
 */
#include "simulator/simulator_error.h"

namespace bk {

std::string_view to_string(SimulatorError::Kind kind) {
  switch (kind) {
    case SimulatorError::NotFound: return "NotFound";
    case SimulatorError::CommsError: return "CommsError";
    case SimulatorError::InvalidData: return "InvalidData";
    case SimulatorError::VerifyError: return "VerifyError";
    case SimulatorError::CalibrationMismatch: return "CalibrationMismatch";
    case SimulatorError::NotImplemented: return "NotImplemented";
    case SimulatorError::NotConnected: return "NotConnected";
    case SimulatorError::AlreadyConnected: return "AlreadyConnected";
    case SimulatorError::EepromError: return "EepromError";
    case SimulatorError::Interrupted: return "Interrupted";
    case SimulatorError::NoBootloader: return "NoBootloader";
    case SimulatorError::AlreadyLaunched: return "AlreadyLaunched";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "Unknown";
}

// The view may point into the error's own detail string, so it must not outlive the error; a
// kind's name is a literal and has no such limit.
std::string_view to_string(const SimulatorError& error) {
  return error.detail().empty() ? to_string(error.kind()) : std::string_view(error.detail());
}

}  // namespace bk
