// Agent discovery over UDP: the responder that answers discovery datagrams from other
// agents and companion devices, and the probe that asks the local networks for agents.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "platform/broadcasting.h"

namespace bk::discovery {

// The ports an agent query is broadcast to, in order; agents answer to the first.
inline constexpr std::uint16_t kAgentPort = 11717;
inline constexpr std::uint16_t kCompanionPort = 12122;
// Longer datagrams are cut to this many bytes.
inline constexpr std::size_t kMaxDatagram = 256;

// This computer's host name; empty when it cannot be read.
std::string agent_hostname();

// The agent query a probe broadcasts: "?A:{hostname}:{details as JSON}".
std::string agent_query(const std::string& hostname, const json& details);

// A datagram to send back.
struct Reply {
  std::string text;
  std::string ip;
  std::uint16_t port = 0;
  std::string_view failure_log;  // logged when it cannot be sent
};

// What the responder does with one datagram.
struct DatagramOutcome {
  std::optional<Reply> reply;
  std::optional<AgentDiscovered> discovered;  // posted as agent_discovered_event
};

// Decides on one received datagram. own_addresses is asked only for agent queries and
// answers, which are ignored when they come from this computer.
DatagramOutcome handle_datagram(std::string_view datagram, const std::string& sender_ip,
                                std::uint16_t sender_port, std::uint16_t own_port,
                                const std::string& hostname,
                                const std::function<std::vector<std::string>()>& own_addresses);

// The responder: a UDP socket on 0.0.0.0:port served by one thread.
class DiscoveryResponder {
 public:
  // Binds and starts; the error text when the port cannot be bound.
  static std::expected<std::unique_ptr<DiscoveryResponder>, std::string> start(
      EventSender events, std::uint16_t port,
      std::function<std::vector<std::string>()> own_addresses =
          [] { return broadcasting::get_host_addresses(); });
  // Stops the thread and closes the socket.
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  std::uint16_t port() const;

  class Impl;

 private:
  explicit DiscoveryResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Broadcasts the agent query with these details to every broadcast address that
// broadcast_addresses gives for kAgentPort, then for kCompanionPort. Answers come to
// this computer's responder as "?a" datagrams.
void probe_agents(const json& details,
                  std::function<std::vector<std::string>(std::uint16_t)> broadcast_addresses =
                      [](std::uint16_t port) { return broadcasting::get_addresses(port); });

}  // namespace bk::discovery
