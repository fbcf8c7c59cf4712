// The Vorn test jig: a small board behind a CH340 USB-serial bridge. The agent finds it,
// checks that it answers the probe, and writes 32-bit state words to it; what a state
// word means is the jig's business.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace bk::vorn {

// How one read or write on the jig's line failed.
struct JigIoError {
  enum class Kind : std::uint8_t { TimedOut, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// The jig's line; every read and write gives up after 100 ms.
class JigLine {
 public:
  virtual ~JigLine() = default;
  [[nodiscard]] virtual std::expected<void, JigIoError> write(std::span<const std::uint8_t> bytes) = 0;
  // Up to buffer.size() bytes; 0 when the line gave nothing although it was readable.
  [[nodiscard]] virtual std::expected<std::size_t, JigIoError> read(std::span<std::uint8_t> buffer) = 0;
  // True once the other end has gone (the adapter was unplugged); asks without waiting.
  [[nodiscard]] virtual bool hung_up() { return false; }
};

enum class JigErrorKind : std::uint8_t { NotConnected, TimedOut, Io };

struct JigError {
  JigErrorKind kind = JigErrorKind::Io;
  std::string description;
};

inline constexpr std::array<std::uint8_t, 4> kJigProbe{'@', '@', '@', '@'};
inline constexpr std::size_t kJigVersionSize = 8;
// Probe rounds that end without an answer (time-outs, and empty reads too, so that a
// line that keeps reading nothing cannot hold the event loop) before the probe fails.
inline constexpr int kJigProbeAttempts = 50;

// Writes the probe until the jig answers: its version bytes (1 to 8), or the error that
// ended the probe. A stop request ends it after the round that is running.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, JigIoError> probe_jig(
    JigLine& line, std::stop_token stop = {});

// A state word as it goes on the line: most significant byte first.
[[nodiscard]] std::array<std::uint8_t, 4> jig_state_bytes(std::uint32_t state);
// A state word as the log shows it: 8 lower-case hexadecimal digits.
[[nodiscard]] std::string jig_state_text(std::uint32_t state);

class Jig {
 public:
  // The device paths that may hold the jig, in the order to try them.
  using FindPorts = std::function<std::vector<std::string>()>;
  using OpenLine = std::function<std::expected<std::unique_ptr<JigLine>, std::string>(const std::string&)>;

  // A jig without a port that looks for it with find_ports and opens it with open_line.
  Jig(FindPorts find_ports, OpenLine open_line);

  // Finds, opens and probes the jig; the port is kept on success and closed otherwise.
  // Once connected, succeeds at once, unless the line has hung up: then the port is
  // closed (the jig is lost) and the jig is looked for again. A stop request ends the
  // probe early.
  [[nodiscard]] std::expected<void, JigError> connect(std::stop_token stop = {});
  // Writes the state word with one write; a failed write closes the port (the jig is lost).
  [[nodiscard]] std::expected<void, JigError> set_state(std::uint32_t state);
  [[nodiscard]] static JigError io_error(const JigIoError& error);

  bool connected() const { return line_ != nullptr; }
  // True once after a connected jig was lost, so that its owner can tell the clients.
  [[nodiscard]] bool take_lost() { return std::exchange(lost_, false); }

 private:
  void lose();

  FindPorts find_ports_;
  OpenLine open_line_;
  std::unique_ptr<JigLine> line_;
  bool lost_ = false;
};

}  // namespace bk::vorn
