// The error codes of head operations; success is a separate outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace bk {

enum class SimulatorError : std::uint8_t {
  NotFound = 0,
  CommsError = 1,
  InvalidData = 2,
  VerifyError = 3,
  CalibrationMismatch = 4,
  NotImplemented = 5,
  NotConnected = 6,
  AlreadyConnected = 7,
  EepromError = 8,
};

std::string_view to_string(SimulatorError error);

template <class T = void>
using SimulatorResult = std::expected<T, SimulatorError>;

}  // namespace bk
