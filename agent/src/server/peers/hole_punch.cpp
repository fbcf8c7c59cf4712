#include "server/peers/hole_punch.h"

#include <poll.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

constexpr std::string_view kModule = "server::peers";
using Clock = std::chrono::steady_clock;

// The member's address from a relay reply that offers one.
std::optional<net::Endpoint> offered_address(const std::string& reply) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // ends here as no address.
  const auto object = nlohmann::json::parse(reply, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  log::info(kModule, "HolePunchConnect - RX {}", object.dump());
  const auto retry = object.find("retry");
  if (retry != object.end() && retry->is_boolean() && retry->get<bool>()) return std::nullopt;
  const auto ip = object.find("ip");
  const auto port = object.find("port");
  if (ip == object.end() || !ip->is_string() || port == object.end()) return std::nullopt;
  // The port as its JSON text: a number, or a text holding one.
  const std::string port_text = port->is_string() ? port->get<std::string>() : port->dump();
  // A port given as 4000 or as "4000" yields the same text to parse.
  const auto endpoint = net::parse_endpoint(ip->get<std::string>() + ":" + port_text);
  if (!endpoint) return std::nullopt;
  return net::endpoint_of(*endpoint);
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds{0});
}

// The pause between attempts, on the wake-up that a stop signals; false when stopped.
bool pause_for(std::chrono::milliseconds total, const net::WakeUp& stopped) {
  pollfd waiting{stopped.fd(), POLLIN, 0};
  const auto deadline = Clock::now() + total;
  for (auto left = total; left.count() > 0; left = until(deadline)) {
    if (::poll(&waiting, 1, static_cast<int>(left.count())) > 0) return false;
  }
  return true;
}

}  // namespace

std::expected<net::UniqueFd, std::string> new_hole_punched(const net::Endpoint& relay,
                                                           const std::string& pair_ident,
                                                           std::stop_token stop,
                                                           const HolePunchTiming& timing) {
  auto stopped = net::WakeUp::make();
  if (!stopped) return std::unexpected(stopped.error());
  const std::stop_callback wake_on_stop(stop, [&stopped] { stopped->signal(); });
  auto socket = bind_udp();
  if (!socket) return std::unexpected(socket.error());
  if (auto connected = connect_udp(socket->get(), relay); !connected) {
    return std::unexpected(connected.error());
  }
  const std::string request = "I" + pair_ident;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    log::info(kModule, "HolePunchConnect - ident={}", pair_ident);
    if (auto sent = send_udp(socket->get(), request); !sent) return std::unexpected(sent.error());
    const auto deadline = Clock::now() + timing.reply_wait;
    for (auto left = timing.reply_wait; left.count() > 0; left = until(deadline)) {
      if (stop.stop_requested()) return std::unexpected("stopped");
      const auto reply = receive_udp(socket->get(), 512, left, *stopped);
      if (reply.status == ReceiveStatus::WokenUp) return std::unexpected("stopped");
      if (reply.status == ReceiveStatus::TimedOut) continue;
      if (reply.status != ReceiveStatus::Received) break;
      const auto member = offered_address(reply.datagram.data);
      if (!member) break;
      if (auto connected = connect_udp(socket->get(), *member); !connected) {
        return std::unexpected(connected.error());
      }
      log::info(kModule, "HolePunchConnect - connect to {} from port {}", member->text(),
                local_endpoint(socket->get()).port);
      return std::move(*socket);
    }
    if (!pause_for(timing.pause, *stopped)) return std::unexpected("stopped");
    log::info(kModule, "HolePunchConnect - retry hole punch");
  }
  return std::unexpected("unreachable after " + std::to_string(timing.attempts) + " attempts");
}

}  // namespace bk::peers
