// The bridge's agent: the host interface of libbkagent.so, with this bridge's token as
// the connection context.
#pragma once

#include "bridge_host.h"

namespace bk::shell {

class HostAgentLink : public AgentLink {
 public:
  // token from register_bridge; set once the bridge exists.
  void set_token(void* token) { token_ = token; }

  std::uint32_t add_connection(const std::string& host) override;
  void send_request(std::uint32_t connection, const std::string& text) override;
  void send_binary(std::uint32_t connection, std::string_view bytes) override;

 private:
  void* token_ = nullptr;
};

}  // namespace bk::shell
