// The computer's own WiFi, used while setting a Vorn up: list the networks it sees and
// join the device's access point. NetworkManager does the work, over the system D-Bus;
// without it every call fails at once with a text that says so.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bk::vorn {

// One network as the host's scanner reports it; every field is text.
struct HostNetwork {
  std::string ssid;
  std::string channel;
  std::string rssi;  // the signal level NetworkManager gives (percent)
  std::string security;
};

// The networks the WiFi devices see after a fresh scan (bounded: a few seconds).
std::expected<std::vector<HostNetwork>, std::string> scan_host_networks();

// Joins ssid with a WPA passphrase on the first WiFi device: true once NetworkManager
// has taken the connection, false when the host has no WiFi device.
std::expected<bool, std::string> join_host_network(std::string_view ssid, std::string_view password);

// The WiFi channel of a frequency in MHz ("" when it is on none of the bands).
std::string wifi_channel(unsigned frequency_mhz);

}  // namespace bk::vorn
