#include "trace_replay.h"

#include <charconv>

#include "control.h"

namespace bk::headsim {
namespace {

// What a head sends by itself rather than in answer: events (shots, buttons, buffer
// empty, power) and the gun adapter's motion data. Literal codes, as on the wire.
constexpr std::uint8_t kEventCode = 0xAA;
constexpr std::uint8_t kGunAdapterCode = 0xAB;

bool is_own_frame(const Bytes& frame) {
  return frame.size() >= 2 && (frame[1] == kEventCode || frame[1] == kGunAdapterCode);
}

std::string_view next_word(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

std::optional<TraceFrame> parse_line(std::string_view line) {
  const std::string_view at = next_word(line);
  const std::string_view direction = next_word(line);
  long long micros = 0;
  const auto [end, error] = std::from_chars(at.data(), at.data() + at.size(), micros);
  if (error != std::errc() || end != at.data() + at.size() || micros < 0) return std::nullopt;
  if (direction != "tx" && direction != "rx") return std::nullopt;
  auto bytes = parse_hex(line);
  if (!bytes) return std::nullopt;
  return TraceFrame{std::chrono::microseconds(micros), direction == "tx", std::move(*bytes)};
}

}  // namespace

std::expected<std::vector<TraceFrame>, std::string> parse_trace(std::string_view text) {
  std::vector<TraceFrame> frames;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    auto frame = parse_line(line);
    if (!frame) {
      return std::unexpected("line " + std::to_string(number) + " is not \"MICROS tx|rx HEX\": " +
                             std::string(line));
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

TraceReplay::TraceReplay(const std::vector<TraceFrame>& trace, Clock::time_point start) {
  std::optional<std::chrono::microseconds> request_at;
  for (const auto& entry : trace) {
    if (entry.to_head) {
      exchanges_.push_back({entry.frame, {}, {}, false});
      request_at = entry.at;
    } else if (!request_at) {
      due_.emplace(start + entry.at, entry.frame);
    } else if (is_own_frame(entry.frame)) {
      exchanges_.back().own.emplace_back(entry.at - *request_at, entry.frame);
    } else {
      exchanges_.back().answers.push_back(entry.frame);
    }
  }
}

std::optional<std::size_t> TraceReplay::find(const Bytes& frame) const {
  const auto same = [&](const Exchange& e) { return e.request == frame; };
  const auto same_code = [&](const Exchange& e) {
    return frame.size() >= 2 && e.request.size() >= 2 && e.request[1] == frame[1];
  };
  // The first not yet answered that fits, else the last that fits.
  const auto pick = [this](const auto& fits) -> std::optional<std::size_t> {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
      if (!fits(exchanges_[i])) continue;
      if (!exchanges_[i].answered) return i;
      last = i;
    }
    return last;
  };
  if (const auto index = pick(same)) return index;
  return pick(same_code);
}

std::optional<std::vector<Bytes>> TraceReplay::answer(const Bytes& frame, Clock::time_point now) {
  const auto index = find(frame);
  if (!index) return std::nullopt;
  Exchange& exchange = exchanges_[*index];
  if (!exchange.answered) {
    // The head's own frames come once, after the request they followed.
    for (const auto& [delay, own] : exchange.own) due_.emplace(now + delay, own);
    exchange.answered = true;
  }
  return exchange.answers;
}

std::vector<Bytes> TraceReplay::take_due(Clock::time_point now) {
  std::vector<Bytes> frames;
  while (!due_.empty() && due_.begin()->first <= now) {
    frames.push_back(std::move(due_.begin()->second));
    due_.erase(due_.begin());
  }
  return frames;
}

std::optional<TraceReplay::Clock::time_point> TraceReplay::next_due() const {
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first;
}

}  // namespace bk::headsim
