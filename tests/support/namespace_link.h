// A veth pair from the test's namespace into the network namespace of another process
// (one started with `unshare -n`): NEAR/24 on this side, FAR/24 on the far side with a
// default route back through NEAR. Only ever made inside the test's private namespace
// (call after BK_REQUIRE_ISOLATED_NETWORK); the destructor removes it.
#pragma once

#include <string>
#include <sys/types.h>

namespace bk::test {

class NamespaceLink {
 public:
  NamespaceLink(const std::string& name, pid_t process, const std::string& near_address,
                const std::string& far_address);
  ~NamespaceLink();
  NamespaceLink(const NamespaceLink&) = delete;
  NamespaceLink& operator=(const NamespaceLink&) = delete;

  bool created() const { return created_; }

 private:
  std::string near_end_;
  bool created_ = false;
};

// Lets this namespace route between its links, so that two far sides reach each other.
bool enable_forwarding();

}  // namespace bk::test
