// The bkagent program with WebSocket clients of it: starts the agent, connects a client
// and reads the hello that names its connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "ws_client.h"

namespace bk::test {

// A client that has read its hello, and the connection id the hello gave it.
struct JoinedClient {
  std::unique_ptr<WsClient> client;
  std::uint32_t id = 0;
};

class AgentSession {
 public:
  // Starts bkagent with the flags and extra arguments (config, extra_env and launcher as
  // for AgentProcess), then connects a first client with first_client's options unless it
  // is none. See started().
  explicit AgentSession(const std::string& flags, const std::vector<std::string>& extra_args = {},
                        const std::optional<WsOptions>& first_client = WsOptions{},
                        const std::string& config = {},
                        const std::vector<std::string>& extra_env = {},
                        const std::vector<std::string>& launcher = {});

  // Success once the agent is ready and the first client has its hello; otherwise
  // what went wrong. For SetUp: ASSERT_TRUE(session->started()).
  const ::testing::AssertionResult& started() const { return started_; }

  // Connects another client and reads its hello. On failure the current test fails
  // (not fatally) and the client is empty.
  JoinedClient join(const WsOptions& options = {});

  AgentProcess& agent() { return agent_; }
  const AgentProcess& agent() const { return agent_; }
  // The first client and its connection id.
  WsClient& client() { return *first_.client; }
  std::uint32_t connection_id() const { return first_.id; }

 private:
  AgentProcess agent_;
  JoinedClient first_;
  ::testing::AssertionResult started_ = ::testing::AssertionSuccess();
};

}  // namespace bk::test
