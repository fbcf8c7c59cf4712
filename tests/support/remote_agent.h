// An agent in a network namespace of its own at 10.61.{subnet}.2, linked to the test's
// namespace at 10.61.{subnet}.1, where the relay for its peer group runs. Only made
// inside the test's private namespace (after BK_REQUIRE_ISOLATED_NETWORK).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "namespace_link.h"
#include "ws_client.h"

namespace bk::test {

// A peer-group event ({"response":"p2p", member: …}) such as "addmember" or "p2p".
bool is_p2p(const nlohmann::json& value, const char* member);

struct RemoteAgent {
  RemoteAgent(const std::string& name, int subnet);

  // A client of this agent that has seen "hello"; none on failure.
  std::unique_ptr<WsClient> client() const;

  std::string near;
  std::string far;
  AgentProcess agent;
  NamespaceLink link;
};

}  // namespace bk::test
