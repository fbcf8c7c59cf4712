/*
 * Turns the raw bytes of a head's WiFi answers into small JSON objects by reading fixed offsets,
 * after a length check that keeps each read inside the span.
 */
#include "process/commands/provisioning_answers.h"

#include <string>

#include "common/utf8.h"

namespace bk::provision {
namespace {

constexpr std::size_t kCountAt = 2;
constexpr std::size_t kEntrySize = 38;
constexpr std::size_t kNameAt = 4;
constexpr std::size_t kNameSize = 32;
constexpr std::size_t kLevelAt = kNameAt + kNameSize;
constexpr std::size_t kChannelAt = kLevelAt + 1;

}  // namespace

json scan_count(std::span<const std::uint8_t> answer) {
  if (answer.size() <= kCountAt) return nullptr;
  return {{"count", answer[kCountAt]}};
}

json network_entry(std::span<const std::uint8_t> answer) {
  if (answer.size() != kEntrySize) return nullptr;
  std::string name;
  for (const std::uint8_t byte : answer.subspan(kNameAt, kNameSize)) {
    // Zero bytes are dropped wherever they stand, so the padding of a short name stays out of the
    // JSON.
    if (byte != 0) name.push_back(static_cast<char>(byte));
  }
  return {{"ssid", is_valid_utf8(name) ? json(name) : json(nullptr)},
          {"rssi", static_cast<std::int8_t>(answer[kLevelAt])},
          {"channel", answer[kChannelAt]}};
}

}  // namespace bk::provision
