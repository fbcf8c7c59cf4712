// What one line from the Vorn means: an acknowledgement, a calibration chunk, an event
// for the pages, or text that is not JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace bk::vorn {

struct AckLine {
  std::int8_t value = 0;  // the device's number, kept as a signed byte
};
struct CalibrationChunk {
  std::uint32_t chunk = 0;  // 0 when the "cal" text is not a number
  std::string data;
};
struct DeviceEvent {
  nlohmann::json value;
};
struct UnreadableLine {
  std::string error;  // the JSON parser's description
};
using DeviceLine = std::variant<AckLine, CalibrationChunk, DeviceEvent, UnreadableLine>;

// The meaning of one received line (its line feed and surrounding blanks are ignored);
// none for bytes that are not UTF-8, which the reader only logs.
std::optional<DeviceLine> parse_device_line(std::string_view line);

}  // namespace bk::vorn
