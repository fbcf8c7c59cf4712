/*
 * Turns one control line into a typed command or an error text, and applies the requested faults
 * to outgoing lines. parse_control_line splits off the first word, picks the command by it and
 * checks the argument before building the value. OutgoingFaults keeps its switches between lines,
 * and shape consults them for each line about to be sent.
 */
#include "vorn_control.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace bk::vornsim {

namespace {

// The line's first word and what follows it, without surrounding blanks.
std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
  const auto trim = [](std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    // Blank-only text leaves here, so the search for the last non-blank below always finds one.
    if (start == std::string_view::npos) return std::string_view{};
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
  };
  line = trim(line);
  const auto space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return {line, {}};
  // "  ack   5 " gives "ack" and "5"; blanks inside the rest are kept.
  return {line.substr(0, space), trim(line.substr(space))};
}

template <typename Number>
std::optional<Number> parse_whole(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12x" stops at the x and fails, as do empty text and a
  // value too large for Number.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<ControlCommand, std::string> parse_control_line(std::string_view line) {
  const auto [word, rest] = split_word(line);
  const auto without_argument = [&, word = word, rest = rest](ControlCommand command)
      -> std::expected<ControlCommand, std::string> {
    if (!rest.empty()) return std::unexpected(std::string(word) + " takes no argument");
    return command;
  };
  if (word == "drop") return without_argument(DropCommand{});
  if (word == "corrupt-line") return without_argument(CorruptLineCommand{});
  if (word == "corrupt-firmware") return without_argument(CorruptFirmwareCommand{});
  if (word == "firmware") return without_argument(FirmwareQuery{});
  if (word == "transfer") return without_argument(TransferQuery{});
  if (word == "images") return without_argument(ImagesQuery{});
  if (word == "calibration") return without_argument(CalibrationQuery{});
  if (word == "quit") return without_argument(QuitCommand{});
  if (word == "drop-after-frames") {
    const auto frames = parse_whole<std::uint64_t>(rest);
    // A count of 0 is refused because it names no frame whose arrival could trigger the close.
    if (!frames || *frames == 0) return std::unexpected("drop-after-frames needs a count of 1 or more");
    return DropAfterFramesCommand{*frames};
  }
  if (word == "silent" || word == "hold-images") {
    if (rest != "on" && rest != "off") return std::unexpected(std::string(word) + " takes on or off");
    if (word == "silent") return SilentCommand{rest == "on"};
    return HoldImagesCommand{rest == "on"};
  }
  if (word == "ack") {
    const auto value = parse_whole<int>(rest);
    if (!value) return std::unexpected("ack needs an integer");
    return AckCommand{*value};
  }
  if (word == "event") {
    // Empty text is not a JSON value, so a bare "event" gets this error too.
    if (!nlohmann::json::accept(rest)) return std::unexpected("event needs one JSON value");
    return EventCommand{std::string(rest)};
  }
  if (word.empty()) return std::unexpected("empty command");
  return std::unexpected("unknown command: " + std::string(word));
}

std::optional<std::string> OutgoingFaults::shape(std::string line, bool is_answer) {
  // This test comes first so that a swallowed answer does not use up a pending corruption. With
  // both faults set, the answer vanishes and the next line that really goes out becomes the
  // garbage.
  if (silent_ && is_answer) return std::nullopt;
  if (corrupt_next_) {
    corrupt_next_ = false;
    return "{garbage";
  }
  return line;
}

}  // namespace bk::vornsim
