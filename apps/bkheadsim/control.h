// The control language, one command a line, as read from standard input and from the
// control socket:
//   send HEX            raw bytes to the agent, e.g. "send 1A AA 01" or "send 1aaa01"
//   error               the error reply 02 FF
//   reply CODE HEX      answer command CODE with these bytes from now on
//   reply CODE none     answer nothing to CODE
//   reply CODE default  answer CODE as the model does
//   fail CODE           answer the next frame with command CODE with [02 FF], once
//   shot IMAGER [FRAME] a shot seen by imager 1 or 2 (FRAME: its frame number)
//   buttons N           the button state N (0-15)
//   power on|off        the head was switched on or off
//   acoustic            the acoustic release triggered
//   empty MASK [COUNT]  the target buffer of slot 1 (1), slot 2 (2) or both (3) ran empty;
//                       COUNT such events (1-9) go out in one write
//   status              the hardware status
//   motion [V1 .. V6]   a gun-motion sample of six signed 16-bit values
//   vanish              close the line like an unplug, then exit
//   quit                exit
// Numbers are decimal or 0x-hex; command codes are hex.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "head_events.h"
#include "simulator/frames.h"

namespace bk::headsim {

struct SendCommand {
  Bytes bytes;
};
struct ReplyCommand {
  std::uint8_t code = 0;
  std::optional<Bytes> reply;  // none: answer nothing
};
struct DefaultReplyCommand {
  std::uint8_t code = 0;
};
struct FailCommand {
  std::uint8_t code = 0;
};
struct EventCommand {
  HeadEvent event;
};
struct VanishCommand {};
struct QuitCommand {};

using ControlCommand = std::variant<SendCommand, ReplyCommand, DefaultReplyCommand, FailCommand,
                                    EventCommand, VanishCommand, QuitCommand>;

// Hex bytes, each token an even number of digits ("1A AA 01", "1aaa01"); none when the
// text is empty or not hex.
std::optional<Bytes> parse_hex(std::string_view text);

// The command of one line; an error text for the "error: ..." answer otherwise.
std::expected<ControlCommand, std::string> parse_control_line(std::string_view line);

// Collects bytes from a stream and hands out complete lines (without "\n" or "\r\n").
class LineBuffer {
 public:
  void append(const char* data, std::size_t size) { text_.append(data, size); }
  std::optional<std::string> next_line();

 private:
  std::string text_;
};

}  // namespace bk::headsim
