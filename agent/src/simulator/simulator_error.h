// SimulatorError: how a head operation failed. Callers decide by its kind; the detail,
// where an operation gives one, is the text its log lines show instead of the kind's
// name. Success is a separate outcome (SimulatorResult).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bk {

class SimulatorError {
 public:
  enum class Kind : std::uint8_t {
    NotFound = 0,
    CommsError = 1,
    InvalidData = 2,
    VerifyError = 3,
    CalibrationMismatch = 4,
    NotImplemented = 5,
    NotConnected = 6,
    AlreadyConnected = 7,
    EepromError = 8,
    // A slot asked to launch is already flying.
    AlreadyLaunched = 9,
    // The operation was ended early: the agent is stopping or the head is being closed.
    Interrupted = 10,
    // The head should have entered its bootloader and did not answer from it.
    NoBootloader = 11,
  };
  using enum Kind;

  // A bare kind is an error, so `std::unexpected(SimulatorError::CommsError)` reads as one.
  SimulatorError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  SimulatorError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // Empty when the operation said no more than the kind.
  const std::string& detail() const { return detail_; }

  // Errors compare by kind: the detail is for people.
  friend bool operator==(const SimulatorError& error, Kind kind) { return error.kind_ == kind; }

 private:
  Kind kind_;
  std::string detail_;
};

// The kind's name ("CommsError").
std::string_view to_string(SimulatorError::Kind kind);
// The detail where one was given, else the kind's name: the text log lines show.
std::string_view to_string(const SimulatorError& error);

template <class T = void>
using SimulatorResult = std::expected<T, SimulatorError>;

}  // namespace bk

template <>
struct fmt::formatter<bk::SimulatorError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const bk::SimulatorError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::to_string(error), ctx);
  }
};
