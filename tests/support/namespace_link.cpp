#include "namespace_link.h"

#include <cstdlib>
#include <fstream>

namespace bk::test {

NamespaceLink::NamespaceLink(const std::string& name, pid_t process,
                             const std::string& near_address, const std::string& far_address)
    : near_end_(name + "0") {
  const std::string far_end = name + "1";
  const std::string pid = std::to_string(process);
  // The far end is configured from inside the other namespace with nsenter; this test
  // is root in the user namespace that owns both.
  const std::string command =
      "ip link add " + near_end_ + " type veth peer name " + far_end + " && ip addr add " +
      near_address + "/24 dev " + near_end_ + " && ip link set " + near_end_ +
      " up && ip link set " + far_end + " netns " + pid + " && nsenter -t " + pid +
      " -n sh -c 'ip link set lo up && ip addr add " + far_address + "/24 dev " + far_end +
      " && ip link set " + far_end + " up && ip route add default via " + near_address + "'";
  created_ = std::system(command.c_str()) == 0;
}

NamespaceLink::~NamespaceLink() {
  // Gone already when the far process ended: its namespace took the pair with it.
  if (created_) (void)std::system(("ip link del " + near_end_ + " 2>/dev/null").c_str());
}

bool enable_forwarding() {
  std::ofstream forwarding("/proc/sys/net/ipv4/ip_forward");
  forwarding << "1\n";
  return static_cast<bool>(forwarding.flush());
}

}  // namespace bk::test
