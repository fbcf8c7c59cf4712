/*
 * Creates a veth link with the ip tool through the shell and ties its removal to the object's
 * lifetime.
 */
#include "veth_pair.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bk::test {

VethPair::VethPair(const std::string& name, const std::string& address) : first_end_(name + "0") {
  const std::string second_end = name + "1";
  // The && chain stops at the first command that fails, so created_ means all four succeeded.
  created_ = std::system(("ip link add " + first_end_ + " type veth peer name " + second_end +
                          " && ip addr add " + address + "/24 brd + dev " + first_end_ +
                          " && ip link set " + first_end_ + " up && ip link set " + second_end +
                          " up")
                             .c_str()) == 0;
}

VethPair::~VethPair() {
  // Deleting one end of a veth pair removes its peer too.
  if (created_ && std::system(("ip link del " + first_end_).c_str()) != 0) {
    ADD_FAILURE() << "cannot remove " << first_end_;
  }
}

}  // namespace bk::test
