// Ports the user named on the command line for head searches ("/dev/…" or
// "tcp:ADDRESS"), kept process-wide until the head manager is created.
#pragma once

#include <string>
#include <vector>

namespace bk {

void set_extra_ports(std::vector<std::string> ports);
std::vector<std::string> extra_ports();

}  // namespace bk
