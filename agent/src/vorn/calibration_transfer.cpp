#include "vorn/calibration_transfer.h"

#include <fmt/format.h>

#include "common/message.h"
#include "platform/log.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::calibration";

nlohmann::json parse_or_null(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

// Where the chunk text[start, end) must end so that no escape ("\\x" or "\\uXXXX")
// that starts in it is cut: the escape's end when one is open, else end.
std::size_t past_open_escape(std::string_view text, std::size_t start, std::size_t end) {
  constexpr std::size_t kLongestEscape = 6;
  for (std::size_t p = end; p > start && end - p < kLongestEscape;) {
    --p;
    if (text[p] != '\\') continue;
    // p starts an escape when the run of backslashes ending at p is odd.
    std::size_t run = 1;
    while (p >= start + run && text[p - run] == '\\') ++run;
    if (run % 2 == 0) return end;
    const std::size_t length = p + 1 < text.size() && text[p + 1] == 'u' ? kLongestEscape : 2;
    return std::min(text.size(), std::max(end, p + length));
  }
  return end;
}

}  // namespace

std::vector<std::string> calibration_upload_commands(const nlohmann::json& value) {
  std::string text = Message::to_string(value);
  if (text.starts_with('"')) text.erase(0, 1);
  if (text.ends_with('"')) text.pop_back();

  std::vector<std::string> commands;
  std::uint32_t number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + kCalibrationChunk, text.size());
    // A run of backslashes starting where the chunk would end goes into the chunk, and
    // so does the character an odd run escapes: the device never sees half an escape.
    while (end < text.size() && text[end] == '\\') {
      log::debug(kModule, "Skip backslash at {}", end);
      ++end;
    }
    end = past_open_escape(text, start, end);
    commands.push_back(fmt::format("cal {} {}", number++, std::string_view(text).substr(start, end - start)));
    start = end;
  }
  commands.push_back(fmt::format("cal {} ", number));
  return commands;
}

std::uint32_t CalibrationRead::start() {
  expected_ = 1;
  stale_ = 0;
  text_.clear();
  active_ = true;
  return expected_;
}

CalibrationRead::Step CalibrationRead::on_chunk(std::uint32_t chunk, std::string_view data) {
  log::debug(kModule, "cal_chunk={}, data={} (len {})", chunk, data, data.size());
  if (!active_) return {};
  if (data.empty()) {
    active_ = false;
    auto value = calibration_value(text_);
    log::debug(kModule, "Calibration: {}", value);
    return {std::nullopt, std::move(value)};
  }
  if (chunk == expected_) {
    text_.append(data);
    ++expected_;
    stale_ = 0;
  } else if (++stale_ >= kStaleLimit) {
    log::warn(kModule, "Calibration read abandoned: chunk {} never came", expected_);
    active_ = false;
    return {std::nullopt, nlohmann::json(nullptr)};
  }
  return {expected_, std::nullopt};
}

nlohmann::json calibration_value(std::string_view text) {
  auto value = parse_or_null(text);
  if (value.is_string()) return parse_or_null(value.get_ref<const std::string&>());
  return value;
}

}  // namespace bk::vorn
