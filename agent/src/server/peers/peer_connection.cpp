/*
 * Runs one thread per member that opens a UDP path and then moves datagrams between the socket and
 * two queues. The plan picks the path: hole punching without an address, a "mutual2" greeting with
 * no wait for an answer when direct, else a "mutual" greeting that must be answered. Received
 * datagrams go to messages_, and output_ is drained to the member. The thread sets ended_ both
 * when the path fails and when it is stopped; it does not try again by itself.
 */
#include "server/peers/peer_connection.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

constexpr std::string_view kModule = "server::peers";
constexpr std::size_t kReceiveSize = 512;
constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::milliseconds kMutualWait{2000};

std::string line_of(const nlohmann::json& value) { return value.dump() + "\n"; }

// The socket that reaches the member, or the failure text that ends the thread.
std::expected<net::UniqueFd, std::string> open_path(const ConnectionSetup& setup,
                                                    const std::stop_token& stop) {
  if (!setup.plan.address) {
    auto punched = new_hole_punched(setup.relay, setup.pair_ident, stop, setup.hole_punch);
    if (!punched) {
      return std::unexpected("Failed to create hole punched UDP socket: " + punched.error());
    }
    return punched;
  }
  auto socket = bind_udp();
  if (!socket) return std::unexpected(std::string("Failed to create UDP socket"));
  const net::Endpoint target{*setup.plan.address, setup.port};
  if (setup.plan.direct) {
    // Connected first because send_udp() is given no target.
    if (!connect_udp(socket->get(), target)) {
      return std::unexpected(std::string("Failed to connect UDP socket"));
    }
    log::info(kModule, "Sending mutual2 message to {}", target.text());
    if (!send_udp(socket->get(), line_of({{"mutual2", setup.own_uuid}}))) {
      return std::unexpected(std::string("Failed to send mutual response"));
    }
    log::info(kModule, "Direct connection to {} on {} completed", setup.member_uuid, target.text());
    return socket;
  }
  log::info(kModule, "Send mutual connection message to {}", target.text());
  if (!send_udp_to(socket->get(), line_of({{"mutual", setup.own_uuid}}), target)) {
    return std::unexpected(std::string("Failed to send mutual connection message"));
  }
  log::info(kModule, "Await mutual connection response on {}",
            local_endpoint(socket->get()).text());
  // Makes 40 rounds of up to 50 ms. A datagram from another address uses up a round too, so the
  // wait can end before two seconds.
  for (auto waited = std::chrono::milliseconds{0}; waited < kMutualWait; waited += kPoll * 10) {
    if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
    const auto reply = receive_udp(socket->get(), 500, kPoll * 10);
    if (reply.status != ReceiveStatus::Received) continue;
    // Only the member's own address may answer.
    if (reply.datagram.sender.ip != target.ip) continue;
    // Connects to the sender and not to target, as the answer may come from another port than the
    // listed one. The answer is used up here and does not reach messages_.
    if (!connect_udp(socket->get(), reply.datagram.sender)) {
      return std::unexpected(std::string("Failed to connect other UDP socket"));
    }
    return socket;
  }
  return std::unexpected(std::string("No mutual connection response?!"));
}

void carry(int fd, DatagramQueue& messages, DatagramQueue& output, const std::string& member,
           const std::stop_token& stop) {
  bool long_logged = false;
  while (!stop.stop_requested()) {
    const auto received = receive_udp(fd, kReceiveSize, kPoll);
    if (received.status == ReceiveStatus::Received) {
      messages.push({received.datagram.data, true});
    } else if (received.status == ReceiveStatus::TooLong && !long_logged) {
      // Logged once per connection; later long datagrams are dropped silently.
      long_logged = true;
      log::warn(kModule, "Datagram of {} bytes from {} dropped: longer than {}", received.size,
                member, kReceiveSize);
    }
    // One datagram at most leaves per round, so with nothing arriving the output drains at about
    // one per 5 ms, or 200 a second. A failed send loses that datagram and the loop goes on.
    if (auto next = output.pop()) (void)send_udp(fd, next->data);
  }
}

}  // namespace

PeerConnection::PeerConnection(std::string host_address, std::optional<MemberAddress> listed_at,
                               ConnectionSetup setup)
    : host(std::move(host_address)),
      listed(std::move(listed_at)),
      port(setup.port),
      messages_(std::make_shared<DatagramQueue>(setup.member_uuid + " in")),
      output_(std::make_shared<DatagramQueue>(setup.member_uuid + " out")),
      ended_(std::make_shared<std::atomic<bool>>(false)) {
  // The initializers above have already read setup, so it can be moved in here. The thread holds
  // its own shared pointers to the queues and the flag and does not touch this object.
  thread_ = std::jthread([setup = std::move(setup), messages = messages_, output = output_,
                          ended = ended_](std::stop_token stop) {
    auto socket = open_path(setup, stop);
    if (!socket) {
      log::warn(kModule, "Peer {}: {}", setup.member_uuid, socket.error());
    } else {
      carry(socket->get(), *messages, *output, setup.member_uuid, stop);
    }
    log::info(kModule, "Connection to member {} ended", setup.member_uuid);
    *ended = true;
  });
}

// Blocks until the thread has seen the stop, normally within one receive wait: 5 ms while
// carrying, 50 ms while the path is being opened. Output still queued then is not sent.
PeerConnection::~PeerConnection() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace bk::peers
