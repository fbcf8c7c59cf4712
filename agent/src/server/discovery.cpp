/*
 * Answers UDP discovery datagrams and broadcasts queries of its own. handle_datagram only decides,
 * touching no socket; the responder's thread waits for a datagram, passes it there, posts the
 * discovery event and then sends the reply. The socket and wake-up are made before that thread, so
 * their failures reach the caller of start. probe_agents sends from a short-lived socket and does
 * not wait for answers.
 */
#include "server/discovery.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <thread>

#include "platform/log.h"
#include "common/message.h"
#include "platform/sockets.h"

namespace bk::discovery {
namespace {

constexpr std::string_view kModule = "server::discovery";

// substr clamps to the text's length, so a datagram shorter than the prefix just compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_own_address(const std::string& ip,
                    const std::function<std::vector<std::string>()>& own_addresses) {
  // With no address source, nothing counts as our own.
  if (!own_addresses) return false;
  const auto own = own_addresses();
  return std::find(own.begin(), own.end(), ip) != own.end();
}

// Without this option the system refuses to send to a broadcast address.
bool enable_broadcast(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

}  // namespace

std::string agent_hostname() {
  std::array<char, 256> name{};
  // One byte less than the buffer leaves the last zero in place, so a name that was cut short is
  // still terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

std::string agent_query(const std::string& hostname, const json& details) {
  return "?A:" + hostname + ":" + Message::to_string(details);
}

DatagramOutcome handle_datagram(std::string_view datagram, const std::string& sender_ip,
                                std::uint16_t sender_port, std::uint16_t own_port,
                                const std::string& hostname,
                                const std::function<std::vector<std::string>()>& own_addresses) {
  DatagramOutcome outcome;
  // Answers the port the datagram came from, unlike the reply to an agent query, which goes to
  // own_port.
  const auto to_sender = [&](std::string text, std::string_view failure_log) {
    outcome.reply = Reply{std::move(text), sender_ip, sender_port, failure_log};
  };

  if (starts_with(datagram, "?A") || starts_with(datagram, "?a")) {
    // Our own probes come back to us through the broadcast.
    if (is_own_address(sender_ip, own_addresses)) {
      log::debug(kModule, "Ignore local address: {}", sender_ip);
      return outcome;
    }
    // A query reads "?A:{host}:{details}"; without its leading ":" the announcement is
    // "{host}:{details}", which is how the event loop reads it.
    std::string_view announcement = datagram.substr(2);
    if (datagram[1] == 'A' && announcement.starts_with(':')) announcement.remove_prefix(1);
    // For "?A:den:{}" sent from port 5000, the address ends in ":5000" and the announcement is
    // "den:{}"; "?aden" gives "den".
    outcome.discovered = AgentDiscovered{sender_ip + ":" + std::to_string(sender_port),
                                         std::string(announcement)};
    // The asking agent listens for answers on its own responder's port, which is ours.
    if (datagram[1] == 'A') {
      // Only the capital form is answered. A "?a" answer raises the event but no reply, so two
      // agents do not keep answering each other.
      outcome.reply = Reply{"?a" + hostname, sender_ip, own_port, "Error sending discovery response"};
    }
  } else if (starts_with(datagram, "?C")) {
    log::warn(kModule, "Event::camera_discovered_event");
  } else if (starts_with(datagram, "?gm")) {
    to_sender("?a" + hostname, "Error sending GM discovery response");
  } else if (starts_with(datagram, "gm?")) {
    to_sender("DBrask5 " + hostname, "Error sending GM discovery response");
  } else if (starts_with(datagram, "gm5?")) {
    to_sender("+BKV5 1.0 " + hostname, "Error sending GM discovery response");
  } else if (starts_with(datagram, "bkcm5?")) {
    to_sender("+BKV5 1.0 " + hostname, "Error sending BKCM discovery response");
  } else if (datagram.size() >= 4 && starts_with(datagram, "GM")) {
    log::debug(kModule, "enable_discovery {}", datagram);
  } else {
    log::debug(kModule, "enable_discovery - what's this: {}", datagram);
  }
  return outcome;
}

// Owns the socket and the thread serving it. The thread uses this object's members, so it is
// started by a separate call once they are all built, and the destructor joins it before they are
// destroyed.
class DiscoveryResponder::Impl {
 public:
  Impl(EventSender events, net::UniqueFd socket, net::WakeUp wake_up,
       std::function<std::vector<std::string>()> own_addresses)
      : events_(std::move(events)),
        socket_(std::move(socket)),
        wake_up_(std::move(wake_up)),
        own_addresses_(std::move(own_addresses)),
        port_(net::local_port(socket_.get())) {}

  void start() { thread_ = std::thread([this] { run(); }); }

  ~Impl() {
    // Must come before join, because run returns only when it is woken up.
    wake_up_.signal();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (true) {
      // The try sits inside the loop so that a failure with one datagram is logged and the next is
      // still served.
      try {
        const auto readiness = net::wait_readable(socket_.get(), wake_up_);
        if (readiness == net::Readiness::WokenUp) return;
        if (readiness == net::Readiness::Readable) receive_one();
      } catch (const std::exception& e) {
        log::error(kModule, "enable_discovery: {}", e.what());
      } catch (...) {
        log::error(kModule, "enable_discovery: unknown error");
      }
    }
  }

  void receive_one() {
    std::array<char, kMaxDatagram> buffer;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    // The wait can report data that is gone by the time it is read. A blocking read would then
    // hang where the wake-up cannot reach it, and the destructor with it.
    const ssize_t received = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&sender), &length);
    if (received < 0) {
      // These two mean only that there was nothing to read this time; the loop goes back to
      // waiting.
      if (errno != EINTR && errno != EAGAIN) {
        log::warn(kModule, "enable_discovery: recv_from error {}", net::error_text(errno));
      }
      return;
    }
    const auto from = net::endpoint_of(sender);
    log::debug(kModule, "enable_discovery RX {} bytes from {}", received, from.text());
    // The host name is read anew for each datagram, so a rename takes effect without a restart.
    // The view points into this stack buffer; the outcome holds its own copies of what it keeps.
    auto outcome = handle_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(received)),
                                   from.ip, from.port, port_, agent_hostname(), own_addresses_);
    if (outcome.discovered) {
      auto& found = *outcome.discovered;
      // A missing or closed channel loses only the event; the reply below is still sent.
      if (!events_ || !events_->send(Event::agent_discovered_event(std::move(found.address),
                                                                   std::move(found.announcement)))) {
        log::warn(kModule, "Error sending agent discovered event: event channel closed");
      }
    }
    if (outcome.reply) send_reply(*outcome.reply);
  }

  void send_reply(const Reply& reply) {
    const sockaddr_in to = net::socket_address(reply.ip, reply.port);
    log::debug(kModule, "Send discovery response to {}:{}", reply.ip, reply.port);
    // Sent from the responder's own socket, so the receiver sees this responder's port as the
    // source and can record it as our address.
    if (::sendto(socket_.get(), reply.text.data(), reply.text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      log::warn(kModule, "{}: {}", reply.failure_log, net::error_text(errno));
    }
  }

  EventSender events_;
  net::UniqueFd socket_;
  net::WakeUp wake_up_;
  std::function<std::vector<std::string>()> own_addresses_;
  const std::uint16_t port_;
  std::thread thread_;
};

std::expected<std::unique_ptr<DiscoveryResponder>, std::string> DiscoveryResponder::start(
    EventSender events, std::uint16_t port, std::function<std::vector<std::string>()> own_addresses) {
  log::info(kModule, "enable_discovery on port {}...", port);
  // Failures of the socket, the wake-up and the thread all come through here, so each is both
  // logged and returned with the same wording.
  auto fail = [port](const std::string& error) {
    log::warn(kModule, "enable_discovery: Error {} binding to port {}", error, port);
    return std::unexpected("enable_discovery: Error " + error + " binding to port " +
                           std::to_string(port));
  };
  auto socket = net::bind_any(SOCK_DGRAM, port, false);
  if (!socket) return fail(socket.error());
  if (!enable_broadcast(socket->get())) {
    // Not fatal: the responder's replies go to single addresses.
    log::warn(kModule, "enable_discovery: cannot enable broadcast: {}", net::error_text(errno));
  }
  auto wake_up = net::WakeUp::make();
  if (!wake_up) return fail(wake_up.error());
  try {
    auto impl = std::make_unique<Impl>(std::move(events), std::move(*socket), std::move(*wake_up),
                                       std::move(own_addresses));
    impl->start();
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<DiscoveryResponder>(new DiscoveryResponder(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

DiscoveryResponder::DiscoveryResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl; doing so wakes and joins the
// thread.
DiscoveryResponder::~DiscoveryResponder() = default;

std::uint16_t DiscoveryResponder::port() const { return impl_->port(); }

// Works on the calling thread as a best effort: failures are logged rather than returned, and one
// bad address does not stop the rest.
void probe_agents(const json& details,
                  std::function<std::vector<std::string>(std::uint16_t)> broadcast_addresses) {
  try {
    // Port 0 lets the system pick a free port, so a probe does not compete with a responder for
    // its port. Answers do not depend on it, as they go to the answering agent's own responder
    // port number.
    auto socket = net::bind_any(SOCK_DGRAM, 0, false);
    if (!socket) {
      log::warn(kModule, "probe_agents: Error {} binding to UDP port", socket.error());
      return;
    }
    if (!enable_broadcast(socket->get())) {
      log::warn(kModule, "probe_agents: cannot enable broadcast: {}", net::error_text(errno));
    }
    const std::string query = agent_query(agent_hostname(), details);
    // The query is sent whole all the same. At 300 bytes, a receiver would see the first 256 and
    // so an incomplete JSON text.
    if (query.size() > kMaxDatagram) {
      log::warn(kModule, "probe_agents: query of {} bytes will be cut to {} by the receivers",
                query.size(), kMaxDatagram);
    }
    for (const std::uint16_t port : {kAgentPort, kCompanionPort}) {
      // The port is part of each returned address, which is why the send below does not add it. An
      // empty function yields no addresses, so nothing is sent.
      const auto addresses = broadcast_addresses ? broadcast_addresses(port) : std::vector<std::string>{};
      for (const auto& address : addresses) {
        const auto to = net::parse_endpoint(address);
        if (!to) {
          log::warn(kModule, "Cannot broadcast agent query data on {}: not an IPv4 address", address);
          continue;
        }
        if (::sendto(socket->get(), query.data(), query.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&*to), sizeof *to) < 0) {
          log::warn(kModule, "Cannot broadcast agent query data on {}: {}", address,
                    net::error_text(errno));
        }
      }
    }
  } catch (const std::exception& e) {
    log::error(kModule, "probe_agents: {}", e.what());
  } catch (...) {
    log::error(kModule, "probe_agents: unknown error");
  }
}

}  // namespace bk::discovery
