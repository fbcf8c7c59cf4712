/*
 * Looks for devices by UDP from a background thread and turns a first answer from a sender into an
 * event. Callers only set flags under mutex_; find() reads them between rounds and calls query()
 * for one target after another with the lock released. The list of reported senders lives in
 * find(), so a restarted thread begins with an empty one. The thread ends when discovery is off or
 * stop_ is set, and must be joined before another takes its place.
 */
#include "vorn/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "common/os_error.h"
#include "platform/log.h"
#include "platform/sockets.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::discover";
constexpr std::string_view kQuery = "?bk?";
constexpr auto kRoundPause = std::chrono::seconds(5);
// The pause follows the waits, so with two silent targets a round starts about 2 x 1 + 5 = 7
// seconds after the one before.
constexpr int kAnswerWaitMs = 1000;
// A longer datagram loses its tail, and an object cut short no longer parses.
constexpr std::size_t kAnswerSize = 256;

}  // namespace

VornDiscovery::VornDiscovery(EventSender events, std::vector<std::string> targets, std::uint16_t port)
    : events_(std::move(events)), targets_(std::move(targets)), port_(port) {}

VornDiscovery::~VornDiscovery() { stop_thread(); }

// A thread that is already running isn't woken: it empties its list once the current pause is
// over.
void VornDiscovery::find_simulators() {
  {
    std::lock_guard lock(mutex_);
    state_.enabled = true;
    state_.forget = true;
    requested_ = true;
  }
  start_thread();
}

void VornDiscovery::set_discovery(bool on) {
  log::debug(kModule, "VORN set_discovery {}", on);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    state_.enabled = on;
    start = on && requested_;
  }
  // Off: the thread sees it within a round's waits and ends; it is joined when
  // discovery starts again or the discovery goes.
  if (start) start_thread(); else wake_.notify_all();
}

void VornDiscovery::forget() {
  std::lock_guard lock(mutex_);
  state_.forget = true;
}

std::optional<std::string> VornDiscovery::host() const {
  std::lock_guard lock(mutex_);
  return state_.host;
}

void VornDiscovery::start_thread() {
  {
    // A running thread checks the enabled flag under this lock before it ends, so it
    // either sees discovery on again or has already said it is gone.
    std::lock_guard lock(mutex_);
    if (running_) return;
  }
  // An ended thread stays joinable, and assigning over a joinable std::thread would terminate the
  // program.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  running_ = true;
  thread_ = std::thread([this] { find(); });
}

void VornDiscovery::stop_thread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The mutex is released by now, because the thread needs it to see stop_ and the join would
  // otherwise never return.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VornDiscovery::find() {
  const auto socket = open_socket();
  std::vector<std::string> known;
  std::unique_lock lock(mutex_);
  while (socket && !stop_ && state_.enabled) {
    if (state_.forget) {
      state_.forget = false;
      known.clear();
    }
    // query() blocks for up to a second and locks mutex_ itself to store the host, so holding the
    // lock here would deadlock.
    lock.unlock();
    for (const auto& target : targets_) query(socket->get(), target, known);
    lock.lock();
    wake_.wait_for(lock, kRoundPause, [&] { return stop_ || !state_.enabled; });
  }
  running_ = false;
}

std::optional<net::UniqueFd> VornDiscovery::open_socket() {
  auto bound = net::bind_any(SOCK_DGRAM, 0, false);
  if (!bound) {
    log::warn(kModule, "VORN discovery socket: {}", bound.error());
    return std::nullopt;
  }
  const int on = 1;
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  if (::setsockopt(bound->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log::warn(kModule, "VORN discovery broadcast: {}", os_error_text());
    return std::nullopt;
  }
  return std::move(*bound);
}

void VornDiscovery::query(int socket, const std::string& target, std::vector<std::string>& known) {
  const sockaddr_in to = net::socket_address(target, port_);
  if (::sendto(socket, kQuery.data(), kQuery.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    log::warn(kModule, "UDP broadcast error {}, addr={}", os_error_text(), target);
    return;
  }
  // Only one answer is read here; a further one stays queued for a later query, so the sender's
  // address identifies the device, not the target.
  pollfd readable{socket, POLLIN, 0};
  if (::poll(&readable, 1, kAnswerWaitMs) <= 0) {
    log::warn(kModule, "UDP RX error {}", os_error_text(ETIMEDOUT));
    return;
  }
  char buffer[kAnswerSize];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t received =
      ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received < 0) {
    log::warn(kModule, "UDP RX error {}", os_error_text());
    return;
  }
  const net::Endpoint sender = net::endpoint_of(from);
  log::debug(kModule, "{} bytes from {}", received, sender.text());
  if (std::find(known.begin(), known.end(), sender.ip) != known.end()) return;
  known.push_back(sender.ip);

  // With exceptions off, bad JSON gives a discarded value; the device is still reported, with
  // "sim" null.
  json sim = json::parse(std::string_view(buffer, static_cast<std::size_t>(received)), nullptr, false);
  if (sim.is_discarded()) sim = nullptr;
  if (sim.is_object()) {
    if (const auto host = sim.find("host"); host != sim.end() && host->is_string()) {
      std::lock_guard lock(mutex_);
      state_.host = host->get<std::string>();
    }
  }
  if (!events_->send(Event::vorn_message(
          json{{"response", "vorn"}, {"action", "discover"}, {"addr", sender.ip}, {"sim", std::move(sim)}}))) {
    log::debug(kModule, "VORN discovery: the event loop has gone");
  }
}

}  // namespace bk::vorn
