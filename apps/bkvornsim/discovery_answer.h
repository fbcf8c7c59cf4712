// What a Vorn answers to the discovery query, a UDP datagram of exactly "?bk?".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bk::vornsim {

inline constexpr std::uint16_t kDiscoveryPort = 8113;
inline constexpr std::string_view kDiscoveryQuery = "?bk?";
inline constexpr std::size_t kMaxDiscoveryAnswer = 256;

// The answer to datagram, or none when it is not the query. custom (cut to 256 bytes)
// replaces the JSON object naming the device at address, so that tests can answer
// something that is not JSON.
std::optional<std::string> discovery_answer(std::string_view datagram, const std::string& address,
                                            const std::optional<std::string>& custom);

}  // namespace bk::vornsim
