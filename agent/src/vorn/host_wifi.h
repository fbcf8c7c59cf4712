// The computer's own WiFi, used while setting a Vorn up: list the networks it sees and
// join the device's access point. NetworkManager does the work, over the system D-Bus;
// without it every call fails at once with a text that says so.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace bk::vorn {

// One network as the host's scanner reports it; every field is text. security is "Open",
// "WEP", "WPA", "WPA2" or "WPA3" (a network that takes WPA3's SAE).
struct HostNetwork {
  std::string ssid;
  std::string channel;
  std::string rssi;  // the signal level NetworkManager gives (percent)
  std::string security;
};

// The networks the WiFi devices see after a fresh scan (bounded: a few seconds).
std::expected<std::vector<HostNetwork>, std::string> scan_host_networks();

// How a join ended when NetworkManager could be asked: connected, or why not.
struct HostJoin {
  bool connected = false;
  std::string reason;  // when not connected
};

// How long a join may take from the request to an activated connection.
inline constexpr std::chrono::seconds kHostJoinWait{30};

// Joins ssid with a WPA passphrase on the first WiFi device: connected once NetworkManager
// says the connection is activated (within wait), not connected when the host has no WiFi
// device, the activation failed or it did not end in time. The connection it adds is kept
// in NetworkManager's memory only, never saved to disk. A stop request ends the wait.
std::expected<HostJoin, std::string> join_host_network(std::string_view ssid, std::string_view password,
                                                       std::chrono::milliseconds wait = kHostJoinWait,
                                                       std::stop_token stop = {});

// The WiFi channel of a frequency in MHz ("" when it is on none of the bands).
std::string wifi_channel(unsigned frequency_mhz);

}  // namespace bk::vorn
