#include "agent_session.h"

#include <expected>

namespace bk::test {
namespace {

std::expected<JoinedClient, std::string> connect_and_read_hello(const WsOptions& options) {
  std::string error;
  auto client = WsClient::connect(options, &error);
  if (!client) return std::unexpected("cannot connect: " + error);
  const auto hello = client->wait_for_response("hello");
  if (!hello) return std::unexpected(std::string("no hello"));
  const auto id = hello->find("connection_id");
  // The type check also turns away a negative number or a string, on which the get below would
  // throw or wrap.
  if (id == hello->end() || !id->is_number_unsigned()) {
    return std::unexpected("a hello without a connection id: " + hello->dump());
  }
  return JoinedClient{std::move(client), id->get<std::uint32_t>()};
}

}  // namespace

AgentSession::AgentSession(const std::string& flags, const std::vector<std::string>& extra_args,
                           const std::optional<WsOptions>& first_client, const std::string& config,
                           const std::vector<std::string>& extra_env,
                           const std::vector<std::string>& launcher)
    : agent_(flags, extra_args, config, extra_env, launcher) {
  if (!agent_.ready()) {
    started_ = ::testing::AssertionFailure() << "the agent is not ready: " << agent_.process().err();
    return;
  }
  if (!first_client) return;
  auto joined = connect_and_read_hello(*first_client);
  if (!joined) {
    started_ = ::testing::AssertionFailure() << "first client: " << joined.error();
    return;
  }
  first_ = std::move(*joined);
}

JoinedClient AgentSession::join(const WsOptions& options) {
  auto joined = connect_and_read_hello(options);
  if (!joined) {
    ADD_FAILURE() << "joining the agent: " << joined.error();
    return {};
  }
  return std::move(*joined);
}

}  // namespace bk::test
