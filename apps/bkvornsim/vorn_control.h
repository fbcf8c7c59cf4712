// The control language, one command a line, as read from standard input and from the
// control socket:
//   drop                  close the agent's command link now
//   drop-after-frames N   close it once N (1 or more) more firmware frames have come in;
//                         the last of them is not acked
//   silent on|off         take everything in but answer nothing, on the link or to
//                         discovery queries (event and ack still send)
//   corrupt-line          the next line sent on the link is "{garbage" instead
//   corrupt-firmware      flip one bit of the next firmware frame's payload as received
//   event JSON            send the JSON value as a line now
//   ack N                 send {"ack":N} now
//   hold-images on|off    on: still-image requests are read but not answered; off
//                         answers the held ones
//   firmware              answer "size S sha1 HEX ok|bad|none" for the last transfer
//   transfer              answer "idle", "running S" or "ended S" (S: the announced size)
//   images                answer "held H answered A": image requests waiting now, and
//                         answered so far
//   calibration           answer the stored calibration text
//   quit                  exit
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bk::vornsim {

struct DropCommand {
  bool operator==(const DropCommand&) const = default;
};
struct DropAfterFramesCommand {
  std::uint64_t frames = 0;
  bool operator==(const DropAfterFramesCommand&) const = default;
};
struct SilentCommand {
  bool on = false;
  bool operator==(const SilentCommand&) const = default;
};
struct CorruptLineCommand {
  bool operator==(const CorruptLineCommand&) const = default;
};
struct CorruptFirmwareCommand {
  bool operator==(const CorruptFirmwareCommand&) const = default;
};
struct EventCommand {
  std::string json;  // as given, checked to be one JSON value
  bool operator==(const EventCommand&) const = default;
};
struct AckCommand {
  int value = 0;
  bool operator==(const AckCommand&) const = default;
};
struct HoldImagesCommand {
  bool on = false;
  bool operator==(const HoldImagesCommand&) const = default;
};
struct FirmwareQuery {
  bool operator==(const FirmwareQuery&) const = default;
};
struct TransferQuery {
  bool operator==(const TransferQuery&) const = default;
};
struct ImagesQuery {
  bool operator==(const ImagesQuery&) const = default;
};
struct CalibrationQuery {
  bool operator==(const CalibrationQuery&) const = default;
};
struct QuitCommand {
  bool operator==(const QuitCommand&) const = default;
};

using ControlCommand = std::variant<DropCommand, DropAfterFramesCommand, SilentCommand, CorruptLineCommand,
                                    CorruptFirmwareCommand, EventCommand, AckCommand, HoldImagesCommand,
                                    FirmwareQuery, TransferQuery, ImagesQuery, CalibrationQuery,
                                    QuitCommand>;

// The command of one line; an error text for the "error: ..." answer otherwise.
std::expected<ControlCommand, std::string> parse_control_line(std::string_view line);

// What the device sends on its link, after the faults the control interface set.
class OutgoingFaults {
 public:
  void set_silent(bool on) { silent_ = on; }
  bool silent() const { return silent_; }
  void corrupt_next_line() { corrupt_next_ = true; }
  // The text that goes out for line (without its "\n"); none for an answer while silent
  // (lines the control interface asked for still go).
  std::optional<std::string> shape(std::string line, bool is_answer);

 private:
  bool silent_ = false;
  bool corrupt_next_ = false;
};

}  // namespace bk::vornsim
