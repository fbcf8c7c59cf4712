#include "platform/broadcasting.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace bk::broadcasting {
namespace {

constexpr std::string_view kModule = "platform::broadcasting";

// Any family other than AF_INET is read as IPv6, so callers must check the family first. The
// buffer size fits both kinds of text.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// A linear search rather than a set, which keeps the order of first appearance.
void append_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

std::vector<Interface> list_interfaces() {
  std::vector<Interface> interfaces;
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) {
    log::warn(kModule, "Cannot list network interfaces: {}", std::strerror(errno));
    return interfaces;
  }
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    // An entry can come without an address, so the null test must precede any look at the family.
    if (address == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) continue;
    Interface interface{entry->ifa_name, address_text(address), std::nullopt,
                        (entry->ifa_flags & IFF_LOOPBACK) != 0, address->sa_family == AF_INET6};
    // The flag is tested first because the broadcast field can share storage with a point-to-point
    // peer address.
    if (!interface.ipv6 && (entry->ifa_flags & IFF_BROADCAST) != 0 &&
        entry->ifa_broadaddr != nullptr && entry->ifa_broadaddr->sa_family == AF_INET) {
      interface.broadcast = address_text(entry->ifa_broadaddr);
    }
    interfaces.push_back(std::move(interface));
  }
  ::freeifaddrs(first);
  return interfaces;
}

std::vector<std::string> get_addresses(std::uint16_t port, const std::vector<Interface>& interfaces) {
  std::vector<std::string> addresses;
  for (const auto& interface : interfaces) {
    if (interface.ipv6 || !interface.broadcast) continue;
    append_unique(addresses, *interface.broadcast + ":" + std::to_string(port));
  }
  return addresses;
}

std::vector<std::string> get_addresses(std::uint16_t port) {
  return get_addresses(port, list_interfaces());
}

std::vector<std::string> get_host_addresses(const std::vector<Interface>& interfaces) {
  std::vector<std::string> addresses;
  for (const auto& interface : interfaces) {
    if (interface.ipv6 || interface.loopback) continue;
    append_unique(addresses, interface.address);
  }
  return addresses;
}

std::vector<std::string> get_host_addresses() { return get_host_addresses(list_interfaces()); }

}  // namespace bk::broadcasting
