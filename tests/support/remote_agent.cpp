/*
 * Starts an agent in its own network namespace, links that namespace to the test's, and connects
 * clients to it.
 */
#include "remote_agent.h"

#include <nlohmann/json.hpp>

namespace bk::test {

bool is_p2p(const nlohmann::json& value, const char* member) {
  return value.value("response", "") == "p2p" && value.contains(member);
}

// Member order matters: the agent's settings need near, and the link needs the running agent's
// pid. Destruction reverses it, removing the link first.
RemoteAgent::RemoteAgent(const std::string& name, int subnet)
    : near("10.61." + std::to_string(subnet) + ".1"),
      far("10.61." + std::to_string(subnet) + ".2"),
      agent("0", {}, nlohmann::json{{"relay_host", near}, {"lan_access", "full"}}.dump(), {},
            {"/usr/bin/unshare", "-n"}),
      link(name, agent.process().pid(), near, far) {}

std::unique_ptr<WsClient> RemoteAgent::client() const {
  WsOptions options;
  options.host = far;
  auto client = WsClient::connect(options);
  if (client && !client->wait_for_response("hello")) return nullptr;
  return client;
}

}  // namespace bk::test
