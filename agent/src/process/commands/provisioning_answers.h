// What the head's WiFi answers (reply code 0xCF) mean to the page: the number of
// networks a scan found, and one network of that list. Anything else is null.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

namespace bk::provision {

using json = nlohmann::json;

// {"count": byte 2} of a scan answer; null for an answer shorter than three bytes.
[[nodiscard]] json scan_count(std::span<const std::uint8_t> answer);

// {"ssid", "rssi", "channel"} of a 38-byte network answer: the name from bytes 4 to 35
// without its zero bytes (null when not UTF-8), byte 36 as a signed level, byte 37 the
// channel. Null for an answer of any other length.
[[nodiscard]] json network_entry(std::span<const std::uint8_t> answer);

}  // namespace bk::provision
