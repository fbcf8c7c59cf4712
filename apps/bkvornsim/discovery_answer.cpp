/*
 * Compares a datagram with the whole query, length included, and builds the reply: the custom
 * text, cut to its limit, if one is set, else a compact JSON object.
 */
#include "discovery_answer.h"

#include <nlohmann/json.hpp>

#include "vorn_device.h"

namespace bk::vornsim {

std::optional<std::string> discovery_answer(std::string_view datagram, const std::string& address,
                                            const std::optional<std::string>& custom) {
  if (datagram != kDiscoveryQuery) return std::nullopt;
  if (custom) return custom->substr(0, kMaxDiscoveryAnswer);
  const nlohmann::json answer{{"host", "vorn-sim"}, {"type", "vorn"}, {"version", kDeviceVersion}, {"addr", address}};
  return answer.dump();
}

}  // namespace bk::vornsim
