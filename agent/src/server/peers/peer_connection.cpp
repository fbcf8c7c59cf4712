#include "server/peers/peer_connection.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/thread_priority.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

constexpr std::string_view kModule = "server::peers";
constexpr std::size_t kReceiveSize = 512;
constexpr std::chrono::milliseconds kMutualWait{2000};

std::string line_of(const nlohmann::json& value) { return value.dump() + "\n"; }

// The socket that reaches the member, or the failure text that ends the thread.
std::expected<net::UniqueFd, std::string> open_path(const ConnectionSetup& setup,
                                                    const std::stop_token& stop,
                                                    const net::WakeUp& wake_up) {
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
  const auto deadline = std::chrono::steady_clock::now() + kMutualWait;
  while (true) {
    if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Output queued meanwhile also signals the wake-up: it stays queued until connected.
    const auto reply = receive_udp(socket->get(), 500, left, wake_up);
    if (reply.status == ReceiveStatus::WokenUp) wake_up.clear();
    if (reply.status != ReceiveStatus::Received) continue;
    // Only the member's own address may answer.
    if (reply.datagram.sender.ip != target.ip) continue;
    if (!connect_udp(socket->get(), reply.datagram.sender)) {
      return std::unexpected(std::string("Failed to connect other UDP socket"));
    }
    return socket;
  }
  return std::unexpected(std::string("No mutual connection response?!"));
}

void carry(int fd, DatagramQueue& messages, DatagramQueue& output, const net::WakeUp& wake_up,
           const std::string& member, const std::stop_token& stop) {
  bool long_logged = false;
  while (!stop.stop_requested()) {
    // Cleared before the queue is looked at: a datagram queued after the look signals
    // again, so the wait below ends for it.
    wake_up.clear();
    while (auto next = output.pop()) (void)send_udp(fd, next->data);
    // Every datagram there, without waiting: a busy queue must not starve the socket.
    while (true) {
      const auto received = receive_udp(fd, kReceiveSize, std::chrono::milliseconds{0});
      if (received.status == ReceiveStatus::Received) {
        messages.push({received.datagram.data, true});
      } else if (received.status == ReceiveStatus::TooLong) {
        if (!long_logged) {
          long_logged = true;
          log::warn(kModule, "Datagram of {} bytes from {} dropped: longer than {}", received.size,
                    member, kReceiveSize);
        }
      } else {
        break;
      }
    }
    if (stop.stop_requested()) break;
    (void)net::wait_readable(fd, wake_up);
  }
}

}  // namespace

PeerConnection::PeerConnection(std::string host_address, std::optional<MemberAddress> listed_at,
                               ConnectionSetup setup,
                               std::shared_ptr<const net::WakeUp> arrivals)
    : host(std::move(host_address)),
      listed(std::move(listed_at)),
      port(setup.port),
      messages_(std::make_shared<DatagramQueue>(setup.member_uuid + " in", std::move(arrivals))),
      ended_(std::make_shared<std::atomic<bool>>(false)) {
  auto wake_up = net::WakeUp::make();
  std::shared_ptr<const net::WakeUp> queued;
  if (wake_up) queued = std::make_shared<const net::WakeUp>(std::move(*wake_up));
  output_ = std::make_shared<DatagramQueue>(setup.member_uuid + " out", queued);
  thread_ = std::jthread([setup = std::move(setup), messages = messages_, output = output_,
                          queued, ended = ended_,
                          failure = wake_up ? std::string() : wake_up.error()](std::stop_token stop) {
    // Broadcasts between the agents' clients cross this thread.
    (void)platform::raise_thread_priority("peer member", false);
    if (!queued) {
      log::warn(kModule, "Peer {}: no wake-up for its queue: {}", setup.member_uuid, failure);
    } else {
      const std::stop_callback wake_on_stop(stop, [&queued] { queued->signal(); });
      auto socket = open_path(setup, stop, *queued);
      if (!socket) {
        log::warn(kModule, "Peer {}: {}", setup.member_uuid, socket.error());
      } else {
        carry(socket->get(), *messages, *output, *queued, setup.member_uuid, stop);
      }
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
