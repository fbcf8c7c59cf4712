/*
 * Two threads serve the relay: one takes TCP connections one at a time, the other handles UDP
 * datagrams. A registration crosses both: the TCP side sends a challenge and waits on changed_
 * until the UDP side has stored its answer, then adds the member and pushes the new change count
 * to the registered endpoints. The mutex guards the membership, the counters and the endpoint maps
 * that the threads and the test share. The same condition variable also wakes a test waiting for
 * members.
 */
#include "relay_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace bk::test {
namespace {

using nlohmann::json;

int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The address stays zero, which is INADDR_ANY, so peers can connect through any link of this
  // namespace.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Also true on a hang-up or socket error, which the caller's next read then reports; a time-out
// gives false.
bool readable(int fd, int timeout_ms) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, timeout_ms) > 0;
}

// One request line, read within a few seconds.
std::optional<std::string> read_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 100)) continue;
    char c = 0;
    // One byte at a time, so nothing after the newline is consumed. A connection that ends before
    // the newline gives no line.
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// MSG_NOSIGNAL keeps a client that has already gone from killing the test with SIGPIPE.
void write_text(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

RelayEmulator::RelayEmulator(Options options) : options_(options) {
  tcp_fd_ = bound_socket(SOCK_STREAM, options_.tcp_port);
  udp_fd_ = bound_socket(SOCK_DGRAM, options_.udp_port);
  // No thread starts unless both sockets are open, so the loops never poll a bad descriptor.
  if (!started()) return;
  tcp_thread_ = std::jthread([this](std::stop_token stop) { serve_tcp(stop); });
  udp_thread_ = std::jthread([this](std::stop_token stop) { serve_udp(stop); });
}

RelayEmulator::~RelayEmulator() {
  // Assigning an empty jthread requests a stop and joins. Both threads must end before the
  // descriptors they use are closed; an idle loop notices the stop within its 100 ms poll.
  tcp_thread_ = {};
  udp_thread_ = {};
  for (const int fd : held_) ::close(fd);
  if (tcp_fd_ >= 0) ::close(tcp_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
}

void RelayEmulator::serve_tcp(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!readable(tcp_fd_, 100)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int client = ::accept4(tcp_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (options_.silent) {
      // Only this thread adds to held_, and the destructor reads it after the join, so it needs no
      // lock.
      held_.push_back(client);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    if (const auto line = read_line(client)) answer(client, ip, *line);
    ::close(client);
  }
}

void RelayEmulator::answer(int client, const std::string& client_ip, const std::string& line) {
  // Without exceptions, invalid JSON gives a discarded value, which is not an object and is
  // dropped below.
  const json request = json::parse(line, nullptr, false);
  if (!request.is_object()) return;
  if (request.contains("whois")) {
    std::lock_guard lock(mutex_);
    write_text(client, "*" + membership_.dump() + "\n-\n");
    return;
  }
  const auto uuid = request.find("uuid");
  if (uuid == request.end() || !uuid->is_string()) return;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // Each registration gets a fresh token, "t1", then "t2", so a late answer to an earlier
    // challenge cannot satisfy this one.
    token = "t" + std::to_string(next_challenge_++);
  }
  write_text(client, "C " + token + " " + std::to_string(options_.udp_port) + "\n");
  std::optional<Endpoint> answered;
  {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex so that serve_udp can store the answer. The predicate also
    // catches an answer that arrived before the wait began.
    changed_.wait_for(lock, std::chrono::seconds(2),
                      [&] { return answered_challenges_.contains(token); });
    if (const auto found = answered_challenges_.find(token); found != answered_challenges_.end()) {
      answered = found->second;
    }
  }
  // Without the challenge answer the agent is not registered: the membership goes
  // back without it.
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    if (answered) {
      // Registering a known uuid again replaces its entry: the member count stays, but the change
      // count still rises.
      membership_[uuid->get<std::string>()] = {
          {"host", client_ip}, {"port", request.value("port", 0u)},
          {"ip", request.value("ip", json::array())}};
      relay_sockets_[uuid->get<std::string>()] = *answered;
      ++changes_;
    }
    reply = "+" + std::to_string(membership_.size()) + " " + client_ip + "\n*" +
            membership_.dump() + "\n-\n";
  }
  write_text(client, reply);
  changed_.notify_all();
  // Called with the mutex released, because push_changes locks it again and std::mutex is not
  // recursive.
  if (answered) push_changes();
}

void RelayEmulator::serve_udp(std::stop_token stop) {
  char buffer[1024];
  while (!stop.stop_requested()) {
    if (!readable(udp_fd_, 100)) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t size = ::recvfrom(udp_fd_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
    if (size <= 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    const Endpoint sender{ip, ntohs(from.sin_port)};
    const std::string text(buffer, static_cast<std::size_t>(size));
    if (text.starts_with("R ")) {
      std::lock_guard lock(mutex_);
      // "R t1" stores the sender under "t1", the token that answer() is waiting for.
      answered_challenges_[text.substr(2)] = sender;
      changed_.notify_all();
    } else if (text.starts_with("?0:")) {
      std::lock_guard lock(mutex_);
      send_to(sender, json{{"changes", changes_}}.dump() + "\n");
    } else if (text.starts_with("I")) {
      // "Ia_b" gives the ident "a_b", and its partner is whoever sent "Ib_a". The split is at the
      // first "_", so pairing relies on ids without one.
      const std::string ident = text.substr(1);
      const auto blank = ident.find('_');
      if (blank == std::string::npos) continue;
      const std::string reverse = ident.substr(blank + 1) + "_" + ident.substr(0, blank);
      std::lock_guard lock(mutex_);
      const auto partner = punch_requests_.find(reverse);
      if (partner == punch_requests_.end()) {
        punch_requests_[ident] = sender;  // answered once the other side asks
        continue;
      }
      // Each side is told the other's address as seen here. The erase comes last because partner
      // points into the map, and it lets the same pair start afresh.
      send_to(sender, json{{"ip", partner->second.ip}, {"port", partner->second.port}}.dump());
      send_to(partner->second, json{{"ip", sender.ip}, {"port", sender.port}}.dump());
      punch_requests_.erase(partner);
    }
  }
}

// Takes no lock, so callers may hold the mutex. Sending from the relay's own UDP socket makes the
// datagram come from the port the peers already talk to.
void RelayEmulator::send_to(const Endpoint& to, const std::string& text) const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  ::inet_pton(AF_INET, to.ip.c_str(), &address.sin_addr);
  (void)::sendto(udp_fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
}

void RelayEmulator::push_changes() {
  std::lock_guard lock(mutex_);
  const std::string text = json{{"changes", changes_}}.dump() + "\n";
  for (const auto& [uuid, endpoint] : relay_sockets_) send_to(endpoint, text);
}

void RelayEmulator::remove_member(const std::string& uuid) {
  {
    std::lock_guard lock(mutex_);
    membership_.erase(uuid);
    // Erased before the push, so the removed member itself is not notified.
    relay_sockets_.erase(uuid);
    ++changes_;
  }
  push_changes();
}

std::vector<std::string> RelayEmulator::members() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> uuids;
  for (const auto& [uuid, entry] : membership_.items()) uuids.push_back(uuid);
  return uuids;
}

std::uint64_t RelayEmulator::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool RelayEmulator::wait_for_members(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Satisfied at once if enough members are already there; more than count is fine too.
  return changed_.wait_for(lock, timeout, [&] { return membership_.size() >= count; });
}

}  // namespace bk::test
