#include "vorn/device_line.h"

#include "common/json_helper.h"
#include "common/json_parse.h"
#include "common/utf8.h"

namespace bk::vorn {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::uint32_t chunk_number(std::string_view text) {
  const auto number = json_helper::parse_unsigned(trimmed(text));
  if (!number || *number > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

std::optional<DeviceLine> parse_device_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  // Every parser error is the line's fault, a number too large for a double included.
  auto parsed = parse_json(trimmed(line));
  if (!parsed) return UnreadableLine{std::move(parsed.error())};
  nlohmann::json value = std::move(*parsed);
  if (value.is_object()) {
    if (const auto ack = value.find("ack"); ack != value.end() && ack->is_number_integer()) {
      // The device's numbers are bytes; wider ones keep their low byte as it did.
      return AckLine{static_cast<std::int8_t>(ack->get<std::int64_t>())};
    }
    if (const auto cal = value.find("cal"); cal != value.end() && cal->is_string()) {
      return CalibrationChunk{chunk_number(cal->get_ref<const std::string&>()),
                              json_helper::get_str(value, "data", "")};
    }
  }
  return DeviceEvent{std::move(value)};
}

}  // namespace bk::vorn
