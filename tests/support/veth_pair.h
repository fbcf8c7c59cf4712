// A veth pair NAME0/NAME1 with ADDRESS/24 on NAME0, both ends up, made in the test's
// private network namespace (only ever there: call after BK_REQUIRE_ISOLATED_NETWORK)
// and removed by the destructor.
#pragma once

#include <string>

namespace bk::test {

class VethPair {
 public:
  VethPair(const std::string& name, const std::string& address);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool created() const { return created_; }

 private:
  std::string first_end_;
  bool created_ = false;
};

}  // namespace bk::test
