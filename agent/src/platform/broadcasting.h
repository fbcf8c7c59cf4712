// Network-interface helpers: the broadcast addresses that reach this computer's local
// networks, and the IPv4 addresses that are its own (to recognise its own broadcasts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bk::broadcasting {

// One address of one network interface.
struct Interface {
  std::string name;
  std::string address;                   // dotted IPv4 or IPv6 text
  std::optional<std::string> broadcast;  // IPv4 interfaces that have one
  bool loopback = false;
  bool ipv6 = false;
};

// Every IPv4 and IPv6 address of every interface that is up, in the system's order.
std::vector<Interface> list_interfaces();

// "{broadcast}:{port}" for each IPv4 interface with a broadcast address, without
// duplicates, in interface order.
std::vector<std::string> get_addresses(std::uint16_t port, const std::vector<Interface>& interfaces);
std::vector<std::string> get_addresses(std::uint16_t port);

// The dotted IPv4 address of every non-loopback IPv4 interface, without duplicates.
std::vector<std::string> get_host_addresses(const std::vector<Interface>& interfaces);
std::vector<std::string> get_host_addresses();

}  // namespace bk::broadcasting
