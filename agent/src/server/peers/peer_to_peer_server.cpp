#include "server/peers/peer_to_peer_server.h"

#include "platform/log.h"
#include "platform/thread_priority.h"
#include "server/peers/peer_group.h"
#include "server/peers/relay_exchange.h"
#include "server/peers/relay_reply.h"
#include "server/peers/udp.h"

namespace bk::peers {
namespace {

constexpr std::string_view kModule = "server::peers";
constexpr std::chrono::seconds kQueryInterval{10};
constexpr std::size_t kRelayReceiveSize = 500;

using Clock = PeerGroup::Clock;

class RelayThread {
 public:
  RelayThread(EventSender events, RelayAddress relay, ChannelPtr<P2pControl> control,
              std::shared_ptr<const net::WakeUp> wake_up, std::stop_token stop)
      : events_(std::move(events)),
        relay_(std::move(relay)),
        control_(std::move(control)),
        wake_up_(std::move(wake_up)),
        stop_(std::move(stop)),
        group_(events_, {relay_.ip, relay_.udp_port}, Clock::now(), {}, wake_up_) {}

  // The socket belongs to this call and closes on return; relay_socket_ is only a borrowed
  // descriptor, valid while run is active.
  void run() {
    log::info(kModule, "peer2peer#start...");
    auto socket = bind_udp();
    if (!socket) {
      log::warn(kModule, "peer2peer#start: {}", socket.error());
      log::info(kModule, "PeerToPeerServer shutting down");
      return;
    }
    relay_socket_ = socket->get();
    if (!registered()) {
      log::warn(kModule, "Registration not completed");
      return;
    }
    group_.list_group();
    serve();
    log::info(kModule, "PeerToPeerServer shutting down");
  }

 private:
  bool registered() {
    const auto registration = register_remote(relay_socket_, group_.uuid(), relay_, {stop_, *wake_up_});
    if (!registration) return false;
    group_.set_router_ip(registration->router);
    group_.update(registration->membership);
    return registration->membership.contains(group_.uuid());
  }

  void serve() {
    auto query_time = Clock::now();
    std::uint64_t changes = 0;
    LineBuffer lines;
    while (!stop_.stop_requested()) {
      // Cleared before the queues are looked at: anything queued after the look signals
      // again, so the wait below ends for it.
      wake_up_->clear();
      while (auto message = group_.check_messages()) {
        if (auto value = group_.process_message(*message); value && events_) {
          (void)events_->send(Event::internal_message(std::move(*value), InternalKind::PeerGroupUpdate));
        }
      }
      while (auto control = control_->try_recv()) group_.send_msg_to_all(control->value);
      const auto now = Clock::now();
      if (now - query_time > kQueryInterval) {
        if (auto sent = send_udp_to(relay_socket_, "?0:" + std::to_string(changes),
                                    {relay_.ip, relay_.udp_port});
            !sent) {
          log::warn(kModule, "Error sending membership query: {}", sent.error());
        }
        query_time = now;
      }
      group_.ping(now);
      // Both are due once strictly past their time: one millisecond more than the rest.
      const auto due = std::min(query_time + kQueryInterval, group_.ping_due());
      const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()),
                                 std::chrono::milliseconds{0}) +
                        std::chrono::milliseconds{1};
      const auto received = receive_udp(relay_socket_, kRelayReceiveSize, wait, *wake_up_);
      if (received.status == ReceiveStatus::Failed) {
        log::warn(kModule, "peer2peer#start: recv_from error {}", received.error);
        return;
      }
      if (received.status == ReceiveStatus::TooLong) {
        log::warn(kModule, "Relay datagram of {} bytes dropped: longer than {}", received.size,
                  kRelayReceiveSize);
      } else if (received.status == ReceiveStatus::Received) {
        const auto& datagram = received.datagram;
        if (!group_.filter().accept(datagram.sender)) {
          log::debug(kModule, "Datagram from unknown sender {} dropped ({} so far)",
                     datagram.sender.text(), group_.filter().dropped());
        } else {
          log::info(kModule, "peer2peer#start RX {} from {}", datagram.data, datagram.sender.text());
          lines.append(datagram.data);
          if (auto line = lines.next_line()) handle_relay_line(*line, datagram.sender, changes);
        }
      }
    }
  }

  void handle_relay_line(const std::string& line, const net::Endpoint& sender,
                         std::uint64_t& changes) {
    log::info(kModule, "Sync server message: {}", line);
    const auto object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) return;
    if (const auto count = object.find("changes"); count != object.end()) {
      if (!count->is_number_integer() || count->get<std::int64_t>() < 0) return;
      const auto value = count->get<std::uint64_t>();
      if (value <= changes) return;
      changes = value;
      if (auto registration = update_membership(group_.uuid(), relay_, {stop_, *wake_up_})) {
        group_.update(registration->membership);
      }
      return;
    }
    if (const auto mutual = object.find("mutual"); mutual != object.end()) {
      if (mutual->is_string()) {
        group_.add_member(sender.ip, sender.port, mutual->get<std::string>(), {{"direct", true}},
                          std::nullopt);
      }
      group_.list_group();
    }
  }

  EventSender events_;
  RelayAddress relay_;
  ChannelPtr<P2pControl> control_;
  std::shared_ptr<const net::WakeUp> wake_up_;
  std::stop_token stop_;
  // Must stay declared after events_ and relay_, which its initializer reads.
  PeerGroup group_;
  int relay_socket_ = -1;
};

}  // namespace

std::unique_ptr<PeerToPeerServer> PeerToPeerServer::start(EventSender events,
                                                          std::string relay_host) {
  std::unique_ptr<PeerToPeerServer> server(new PeerToPeerServer());
  server->control_ = Channel<P2pControl>::make();
  auto wake_up = net::WakeUp::make();
  if (wake_up) server->wake_up_ = std::make_shared<const net::WakeUp>(std::move(*wake_up));
  server->thread_ = std::jthread([events = std::move(events), host = std::move(relay_host),
                                  control = server->control_, wake = server->wake_up_,
                                  failure = wake_up ? std::string() : wake_up.error()](
                                     std::stop_token stop) {
    // Broadcasts between the agents' clients cross this thread.
    (void)platform::raise_thread_priority("peer relay", false);
    if (!wake) {
      log::warn(kModule, "peer2peer#start: {}", failure);
      log::info(kModule, "PeerToPeerServer shutting down");
    } else if (const auto ip = resolve_ipv4(host)) {
      const std::stop_callback wake_on_stop(stop, [&wake] { wake->signal(); });
      RelayThread relay(events, {host, *ip}, control, wake, stop);
      relay.run();
    } else {
      log::warn(kModule, "peer2peer#start: cannot resolve the relay {}", host);
      log::warn(kModule, "Registration not completed");
    }
    // Nobody reads the channel any more: later broadcasts are refused instead of piling up.
    control->close();
  });
  return server;
}

bool PeerToPeerServer::send(P2pControl control) {
  if (!control_->send(std::move(control))) return false;
  if (wake_up_) wake_up_->signal();
  return true;
}

// Refuses further broadcasts, then stops and joins. The join also covers the members' threads,
// since the group is destroyed on the relay thread before that thread ends.
PeerToPeerServer::~PeerToPeerServer() {
  control_->close();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> relay_host_from(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto host = config.find("relay_host");
  // The type is tested first because get_ref throws on a value that is not a string.
  if (host == config.end() || !host->is_string() || host->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return host->get<std::string>();
}

}  // namespace bk::peers
