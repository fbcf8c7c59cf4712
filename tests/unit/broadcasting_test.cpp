// Which broadcast addresses and own addresses the interface list yields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/broadcasting.h"

namespace {

using bk::broadcasting::Interface;

// A machine with loopback, two cards on one network, an alias, a VPN tunnel and IPv6.
const std::vector<Interface> kInterfaces = {
    {"lo", "127.0.0.1", std::nullopt, true, false},
    {"lo", "::1", std::nullopt, true, true},
    {"eth0", "192.168.1.10", "192.168.1.255", false, false},
    {"eth0", "fe80::1", "ff02::1", false, true},
    {"wlan0", "10.0.0.7", "10.0.0.255", false, false},
    {"eth1", "192.168.1.11", "192.168.1.255", false, false},
    {"eth0", "192.168.1.10", "192.168.1.255", false, false},
    {"tun0", "10.8.0.2", std::nullopt, false, false},
};

TEST(Broadcasting, BroadcastAddressesAreIpv4OnlyAndUnique) {
  EXPECT_EQ(bk::broadcasting::get_addresses(11717, kInterfaces),
            (std::vector<std::string>{"192.168.1.255:11717", "10.0.0.255:11717"}));
  EXPECT_EQ(bk::broadcasting::get_addresses(12122, kInterfaces),
            (std::vector<std::string>{"192.168.1.255:12122", "10.0.0.255:12122"}));
  EXPECT_TRUE(bk::broadcasting::get_addresses(11717, {}).empty());
}

TEST(Broadcasting, HostAddressesSkipLoopbackAndIpv6) {
  EXPECT_EQ(bk::broadcasting::get_host_addresses(kInterfaces),
            (std::vector<std::string>{"192.168.1.10", "10.0.0.7", "192.168.1.11", "10.8.0.2"}));
}

}  // namespace
