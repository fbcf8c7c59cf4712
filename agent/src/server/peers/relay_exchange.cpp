#include "server/peers/relay_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/broadcasting.h"
#include "platform/log.h"
#include "server/peers/relay_reply.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

constexpr std::string_view kModule = "server::peers";
constexpr std::chrono::milliseconds kReadTimeout{1000};
constexpr std::size_t kReadSize = 256;

constexpr std::chrono::seconds kConnectTimeout{5};

std::expected<net::UniqueFd, std::string> connect_tcp(const RelayAddress& relay,
                                                      const ExchangeStop& stop) {
  return net::connect_tcp(net::socket_address(relay.ip, relay.tcp_port), kConnectTimeout,
                          [&stop] { return stop.stop.stop_requested(); }, false, &stop.wake_up);
}

// send may take only part of the text: if 4 of 10 bytes go out, the remaining 6 are sent on the
// next turn. MSG_NOSIGNAL turns a closed stream into an error return instead of a SIGPIPE that
// would end the process.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// What the reply lines have given so far; a later membership replaces an earlier one.
struct Exchange {
  std::optional<nlohmann::json> membership;
  std::optional<std::string> router;
  bool ended = false;
};

// Applies one reply line to the exchange. "C abc 3001" makes the agent send "R abc" by UDP to port
// 3001 of the relay; with relay_socket at -1 the challenge is only logged.
void handle(const std::string& line, Exchange& exchange, int relay_socket,
            const RelayAddress& relay) {
  log::info(kModule, "From house: {}", line);
  const ReplyLine reply = parse_reply_line(line);
  if (const auto* members = std::get_if<MembershipLine>(&reply)) {
    exchange.membership = members->membership;
  } else if (std::holds_alternative<MembershipError>(reply)) {
    log::info(kModule, "Error parsing membership");
    // Ends the exchange but leaves a membership from an earlier line in place, which is then still
    // returned.
    exchange.ended = true;
  } else if (const auto* challenge = std::get_if<ChallengeLine>(&reply)) {
    log::info(kModule, "challenge={}, port={}", challenge->challenge, challenge->port);
    if (relay_socket >= 0 &&
        !send_udp_to(relay_socket, "R " + challenge->challenge, {relay.ip, challenge->port})) {
      log::warn(kModule, "Failed to send challenge response");
    }
  } else if (const auto* status = std::get_if<RouterLine>(&reply)) {
    log::info(kModule, "Club member ID: {}", status->member_id);
    // A status line without an address does not erase one received before.
    if (status->address) exchange.router = status->address;
  } else if (std::holds_alternative<EndLine>(reply)) {
    exchange.ended = true;
  }
}

}  // namespace

std::optional<RemoteRegistration> house_server(int stream, const std::string& request,
                                               int relay_socket, const RelayAddress& relay,
                                               const ExchangeStop& stop,
                                               std::chrono::milliseconds silence) {
  using Clock = std::chrono::steady_clock;
  log::info(kModule, "house_server: send {}", request);
  Exchange exchange;
  if (!write_all(stream, request + "\n")) {
    log::warn(kModule, "challenge error {}", net::error_text(errno));
    return std::nullopt;
  }
  LineBuffer lines;
  auto last_byte = Clock::now();
  auto next_note = last_byte + kReadTimeout;
  while (!exchange.ended && !stop.stop.stop_requested()) {
    const auto now = Clock::now();
    if (now - last_byte >= silence) break;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(next_note, last_byte + silence) - now);
    const auto readiness =
        net::wait_readable(stream, stop.wake_up, static_cast<int>(std::max<long>(wait.count(), 0)));
    if (readiness == net::Readiness::WokenUp) {
      if (!stop.stop.stop_requested()) stop.wake_up.clear();
      continue;
    }
    if (readiness == net::Readiness::TimedOut) {
      if (Clock::now() >= next_note) {
        log::info(kModule, "WouldBlock");
        next_note += kReadTimeout;
      }
      continue;
    }
    char buffer[kReadSize];
    const ssize_t size = ::recv(stream, buffer, sizeof buffer, 0);
    if (size < 0) {
      if (errno == EINTR) continue;
      log::warn(kModule, "challenge error {}", net::error_text(errno));
      break;
    }
    if (size == 0) break;  // the relay closed the stream: the exchange is over
    last_byte = Clock::now();
    next_note = last_byte + kReadTimeout;
    lines.append({buffer, static_cast<std::size_t>(size)});
    while (!exchange.ended) {
      const auto line = lines.next_line();
      if (!line) break;
      handle(*line, exchange, relay_socket, relay);
    }
  }
  if (!exchange.membership) return std::nullopt;
  return RemoteRegistration{std::move(*exchange.membership), std::move(exchange.router)};
}

std::optional<RemoteRegistration> register_remote(int relay_socket, const std::string& uuid,
                                                  const RelayAddress& relay,
                                                  const ExchangeStop& stop) {
  const net::Endpoint local = local_endpoint(relay_socket);
  const auto addresses = broadcasting::get_host_addresses();
  log::info(kModule, "peer2peer on {}", local.text());
  log::info(kModule, "Local addresses: {}", nlohmann::json(addresses).dump());
  auto stream = connect_tcp(relay, stop);
  if (!stream) {
    log::warn(kModule, "Cannot reach the relay {}: {}", relay.host, stream.error());
    return std::nullopt;
  }
  const nlohmann::json request{{"ip", addresses}, {"port", local.port}, {"uuid", uuid}};
  auto result = house_server(stream->get(), request.dump(), relay_socket, relay, stop);
  log::info(kModule, "Registration done");
  return result;
}

std::optional<RemoteRegistration> update_membership(const std::string& uuid,
                                                    const RelayAddress& relay,
                                                    const ExchangeStop& stop) {
  log::info(kModule, "update_membership...");
  auto stream = connect_tcp(relay, stop);
  if (!stream) return std::nullopt;
  return house_server(stream->get(), nlohmann::json{{"whois", uuid}}.dump(), -1, relay, stop);
}

}  // namespace bk::peers
