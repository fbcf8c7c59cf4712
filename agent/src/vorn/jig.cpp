#include "vorn/jig.h"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/os_error.h"
#include "platform/log.h"

namespace bk::vorn {

namespace {

constexpr std::string_view kModule = "vorn::jig";
constexpr std::string_view kNotConnected = "Jig not connected";

JigError not_connected() { return {JigErrorKind::NotConnected, std::string(kNotConnected)}; }

// One round: the version bytes, empty when the line read nothing, or the error.
std::expected<std::vector<std::uint8_t>, JigIoError> probe_round(JigLine& line) {
  if (auto written = line.write(kJigProbe); !written) return std::unexpected(written.error());
  std::array<std::uint8_t, kJigVersionSize> buffer{};
  const auto read = line.read(buffer);
  if (!read) return std::unexpected(read.error());
  // Cut to the bytes really read, so a read of 3 gives 3 version bytes without trailing zeros.
  return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, JigIoError> probe_jig(JigLine& line,
                                                               std::stop_token stop) {
  int attempts = 0;
  for (;;) {
    if (stop.stop_requested()) {
      return std::unexpected(JigIoError{JigIoError::Kind::Other, "the agent is stopping"});
    }
    auto round = probe_round(line);
    if (round && !round->empty()) {
      log::debug(kModule, "Jig version: {}", *round);
      return round;
    }
    if (!round && round.error().kind != JigIoError::Kind::TimedOut) {
      log::debug(kModule, "Jig Error: {}", round.error().text);
      return std::unexpected(round.error());
    }
    if (!round) log::debug(kModule, "Jig timeout");
    if (++attempts >= kJigProbeAttempts) {
      return std::unexpected(round ? JigIoError{JigIoError::Kind::TimedOut, os_error_text(ETIMEDOUT)}
                                   : round.error());
    }
  }
}

// For example, 0x12345678 goes out as 12 34 56 78.
std::array<std::uint8_t, 4> jig_state_bytes(std::uint32_t state) {
  return {static_cast<std::uint8_t>(state >> 24), static_cast<std::uint8_t>(state >> 16),
          static_cast<std::uint8_t>(state >> 8), static_cast<std::uint8_t>(state)};
}

std::string jig_state_text(std::uint32_t state) { return fmt::format("{:08x}", state); }

Jig::Jig(FindPorts find_ports, OpenLine open_line)
    : find_ports_(std::move(find_ports)), open_line_(std::move(open_line)) {}

void Jig::lose() {
  log::info(kModule, "VORN jig lost; its port is closed");
  line_.reset();
  lost_ = true;
}

std::expected<void, JigError> Jig::connect(std::stop_token stop) {
  if (line_ && !line_->hung_up()) return {};
  // Unplugged since: a jig plugged in again is found and opened afresh.
  if (line_) lose();
  const auto names = find_ports_();
  if (names.empty()) return std::unexpected(not_connected());
  log::debug(kModule, "VORN jig found on {}", names);
  auto opened = open_line_(names.front());
  if (!opened) return std::unexpected(JigError{JigErrorKind::Io, opened.error()});
  // Kept while probing; a failed probe closes it again.
  line_ = std::move(*opened);
  if (auto version = probe_jig(*line_, stop); !version) {
    line_.reset();
    return std::unexpected(io_error(version.error()));
  }
  return {};
}

std::expected<void, JigError> Jig::set_state(std::uint32_t state) {
  if (!line_) return std::unexpected(not_connected());
  const auto bytes = jig_state_bytes(state);
  if (auto written = line_->write(bytes); !written) {
    // A line that failed (EIO once the adapter is unplugged) is given up, so the next
    // connect looks for the jig again instead of answering "connected".
    lose();
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

JigError Jig::io_error(const JigIoError& error) {
  return {error.kind == JigIoError::Kind::TimedOut ? JigErrorKind::TimedOut : JigErrorKind::Io,
          error.text};
}

}  // namespace bk::vorn
