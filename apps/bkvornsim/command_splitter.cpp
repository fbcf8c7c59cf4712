/*
 * Buffers the bytes of a stream and cuts commands off its front. next strips leading line ends,
 * then tries scan_led, and falls back to next_line when the text cannot be an unterminated "led".
 * What is incomplete stays in buffer_ until append brings more. An over-long line sets
 * discarding_, which lasts across calls until the line's end has been found and removed.
 */
#include "command_splitter.h"

#include <algorithm>
#include <utility>

namespace bk::vornsim {

namespace {

constexpr std::string_view kLed = "led";
// More digits than an unsigned 32-bit number needs cannot be a "led" level.
constexpr std::size_t kMaxLedDigits = 10;

enum class LedScan {
  NotLed,      // not the unterminated "led": a line like any other
  NeedMore,    // could still become one
  EndsBuffer,  // the third number ends the buffer: more digits may follow
  Complete,    // the third number ends before the buffer does
};

struct LedMatch {
  LedScan scan = LedScan::NotLed;
  std::size_t length = 0;  // of the command, for EndsBuffer and Complete
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Classifies the start of the text: "le" needs more, "led on" is no match, "led 10 20 30" gives
// EndsBuffer with length 12, and the same text followed by "x" gives Complete with length 12.
LedMatch scan_led(std::string_view text) {
  const std::size_t head = std::min(text.size(), kLed.size());
  if (text.substr(0, head) != kLed.substr(0, head)) return {};
  if (text.size() <= kLed.size()) return {LedScan::NeedMore};
  std::size_t at = kLed.size();
  for (int number = 0; number < 3; ++number) {
    const std::size_t gap = at;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) return {LedScan::NeedMore};
    // A missing space or a character that is no digit leaves the text to be read as an ordinary
    // line, so "led" followed by a line end comes out as the line "led".
    if (at == gap || !is_digit(text[at])) return {};
    const std::size_t digits = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at - digits > kMaxLedDigits) return {};
    if (at == text.size()) return {number == 2 ? LedScan::EndsBuffer : LedScan::NeedMore, at};
  }
  return {LedScan::Complete, at};
}

std::string_view without_line_ends(std::string_view text) {
  const auto start = text.find_first_not_of("\r\n");
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

}  // namespace

void CommandSplitter::append(std::string_view bytes) { buffer_.append(bytes); }

std::optional<std::string> CommandSplitter::next(bool led_grace_over) {
  for (;;) {
    if (discarding_) {
      const auto end = buffer_.find('\n');
      if (end == std::string::npos) {
        buffer_.clear();
        return std::nullopt;
      }
      buffer_.erase(0, end + 1);
      discarding_ = false;
    }
    buffer_.erase(0, buffer_.size() - without_line_ends(buffer_).size());
    if (buffer_.empty()) return std::nullopt;

    const LedMatch led = scan_led(buffer_);
    if (led.scan == LedScan::Complete || (led.scan == LedScan::EndsBuffer && led_grace_over)) {
      std::string command = buffer_.substr(0, led.length);
      buffer_.erase(0, led.length);
      return command;
    }
    if (led.scan == LedScan::EndsBuffer) return std::nullopt;
    // No line end can be in the buffer here, since a match so far holds "led", spaces and digits.
    // Past the length limit it goes on to next_line, which drops it, so endless spaces cannot grow
    // the buffer.
    if (led.scan == LedScan::NeedMore && buffer_.size() <= kMaxLineLength) return std::nullopt;

    auto line = next_line();
    if (!line) {
      if (discarding_) continue;  // an over-long line was dropped; its rest may be here
      return std::nullopt;
    }
    if (line->find_first_not_of(' ') == std::string::npos) continue;
    return line;
  }
}

std::optional<std::string> CommandSplitter::next_line() {
  const auto end = buffer_.find('\n');
  // Without a line end the whole buffer is measured, so a line is given up before its end has
  // come. The text stays in buffer_; next removes it once discarding_ is set.
  if (end == std::string::npos ? buffer_.size() > kMaxLineLength : end > kMaxLineLength) {
    discarding_ = true;
    ++dropped_lines_;
    return std::nullopt;
  }
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool CommandSplitter::waiting_for_led_digits() const {
  return scan_led(without_line_ends(buffer_)).scan == LedScan::EndsBuffer;
}

std::string CommandSplitter::take_raw() { return std::exchange(buffer_, {}); }

void CommandSplitter::give_back(std::string_view bytes) { buffer_.insert(0, bytes); }

void CommandSplitter::clear() {
  buffer_.clear();
  discarding_ = false;
}

}  // namespace bk::vornsim
