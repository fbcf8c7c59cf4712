#include "simulator/trigger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/utf8.h"
#include "platform/log.h"
#include "platform/broadcasting.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "simulator::trigger";
// Offset of the name in a reply: 'G', 'M', the kind byte, the status digit and one byte that is
// not looked at come before it.
constexpr std::size_t kNameStart = 5;
// Another search holds the query port: it is asked to query again, and this one waits
// for the port this long before it gives up.
constexpr auto kBindRetry = std::chrono::milliseconds(500);
// With a try every 500 ms this allows about 20 attempts to bind.
constexpr auto kBindPatience = std::chrono::seconds(10);
// A search ends when no reply came for this long.
constexpr auto kSearchIdle = std::chrono::seconds(10);
// How often a waiting search looks at its stop request and at a new query request.
constexpr int kPollSliceMs = 100;

// Sleeps, unless the search is asked to stop first; false then.
bool pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  // Nothing else can reach this mutex and condition variable, so the wait ends only by the
  // time-out or the stop token.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// The settings member is present even without settings, as null, while "addr" appears only for a
// network trigger and leaves out the port.
json trigger_json(const Trigger& trigger) {
  json object = {{"name", trigger.name},
                 {"status", trigger.status},
                 {"connection", trigger.connection},
                 {"settings", trigger.settings ? *trigger.settings : json(nullptr)}};
  if (trigger.address) object["addr"] = trigger.address->ip;
  return object;
}

// Splits at the last colon and refuses text without a port, a port outside 1 to 65535 or an
// address that is not dotted IPv4. std::stoi throws on a missing or oversized number, which also
// ends as nullopt.
std::optional<sockaddr_in> parse_ipv4(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in result{};
  result.sin_family = AF_INET;
  const std::string ip = address.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &result.sin_addr) != 1) {
    return std::nullopt;
  }
  result.sin_port = htons(static_cast<std::uint16_t>(port));
  return result;
}

// The port is turned to host order here, so stored addresses compare and print with the ordinary
// number. A family other than IPv4 and IPv6 gives nullopt.
std::optional<TriggerAddress> from_sockaddr(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return TriggerAddress{false, text, ntohs(v4.sin_port)};
  }
  if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return TriggerAddress{true, text, ntohs(v6.sin6_port)};
  }
  return std::nullopt;
}

std::string address_text(const std::optional<TriggerAddress>& address) {
  if (!address) return "?";
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return address->ipv6 ? fmt::format("[{}]:{}", address->ip, address->port)
                       : fmt::format("{}:{}", address->ip, address->port);
}

}  // namespace

std::string trigger_query() { return "DBrask5 (bkagent)\n"; }

std::optional<TriggerReply> parse_trigger_reply(std::span<const std::uint8_t> buffer,
                                                std::size_t received) {
  // The size test covers the fixed reads up to buffer[5]; the received test makes sure that the
  // two letters and the kind byte really arrived.
  if (received < 3 || buffer.size() <= kNameStart || buffer[0] != 'G' || buffer[1] != 'M') {
    return std::nullopt;
  }
  // The check runs over the whole buffer and not just the received part; zero padding is valid
  // UTF-8 and does not fail it.
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  if (!is_valid_utf8(bytes)) return std::nullopt;
  // A name must start on a character boundary, not inside a multi-byte character.
  if ((buffer[kNameStart] & 0xC0) == 0x80) return std::nullopt;
  std::string_view name = bytes.substr(kNameStart);
  if (const auto lf = name.find('\n'); lf != std::string_view::npos) name = name.substr(0, lf);
  // The kind stays the raw byte, while the status is converted from its ASCII digit: '1' (49)
  // minus '0' (48) gives 1.
  return TriggerReply{std::string(name), buffer[2],
                      static_cast<std::uint8_t>(buffer[3] - static_cast<std::uint8_t>('0'))};
}

void TriggerStore::notify_changed() {
  if (!events_) {
    log::debug(kModule, "Trigger list changed before the event loop started");
    return;
  }
  if (!events_->send(Event::trigger_message())) {
    log::debug(kModule, "Trigger list change not posted: channel closed");
  }
}

TriggerManager::TriggerManager(TriggerStorePtr triggers)
    : triggers_(std::move(triggers)), search_(std::make_shared<SearchFlag>()) {}

TriggerManager::~TriggerManager() = default;  // each search's jthread stops and joins

// Search and insertion happen under one lock, so two threads cannot both add the same trigger. A
// match leaves the stored record as it is, including its status and settings. With two entries, a
// match on the second returns 2 and a new trigger returns 3; a later removal shifts the positions
// behind it.
std::size_t TriggerManager::add_trigger_device(std::optional<TriggerAddress> address,
                                               std::string name, std::uint8_t kind,
                                               std::uint8_t status, std::optional<json> settings,
                                               std::uint32_t connection) {
  std::lock_guard lock(triggers_->mutex);
  auto& list = triggers_->list;
  const auto found = std::find_if(list.begin(), list.end(), [&](const Trigger& t) {
    // A connection trigger is known by its name, a network trigger by where it answers.
    return address ? t.address == address : t.name == name;
  });
  if (found != list.end()) return static_cast<std::size_t>(found - list.begin()) + 1;
  log::debug(kModule, "Trigger: {}", name);
  list.push_back(Trigger{std::move(name), std::move(settings), std::move(address), connection,
                         kind, status});
  return list.size();
}

// Erases the first record with this connection. Searches store their network triggers under
// connection 0, so that number does not identify a single one.
bool TriggerManager::remove_trigger_device(std::uint32_t connection) {
  std::lock_guard lock(triggers_->mutex);
  auto& list = triggers_->list;
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const Trigger& t) { return t.connection == connection; });
  if (found == list.end()) {
    log::debug(kModule, "remove_trigger_device Connection not found: {}", connection);
    return false;
  }
  log::debug(kModule, "remove_trigger_device {}", connection);
  list.erase(found);
  return true;
}

void TriggerManager::add_trigger(std::uint32_t connection, std::uint8_t kind, std::string name) {
  // active_ belongs to this manager and is read here without the store's mutex, so calls that use
  // it must not run at the same time on different threads.
  if (is_active(connection)) return;
  add_trigger_device(std::nullopt, std::move(name), kind, 0, std::nullopt, connection);
  active_.push_back(connection);
}

// active_ decides: a connection that is only in the shared list, such as a host's local trigger
// not yet taken over by update_active_connections, gives false and stays listed.
bool TriggerManager::remove_trigger(std::uint32_t connection) {
  const auto found = std::find(active_.begin(), active_.end(), connection);
  if (found == active_.end()) return false;
  active_.erase(found);
  remove_trigger_device(connection);
  return true;
}

bool TriggerManager::is_active(std::uint32_t connection) const {
  return std::find(active_.begin(), active_.end(), connection) != active_.end();
}

// Rebuilds active_ from the shared list, which brings in triggers added through other managers. A
// network trigger contributes its connection 0, so afterwards active_ has as many entries as the
// list.
void TriggerManager::update_active_connections() {
  std::lock_guard lock(triggers_->mutex);
  active_.clear();
  for (const auto& t : triggers_->list) active_.push_back(t.connection);
}

json TriggerManager::trigger_list() const {
  std::lock_guard lock(triggers_->mutex);
  json list = json::array();
  for (const auto& t : triggers_->list) list.push_back(trigger_json(t));
  return list;
}

json TriggerManager::all_triggers_json() const {
  json list = trigger_list();
  // Taken before the list is moved into the result, and from the same copy, so count and triggers
  // agree. trigger_list locks the mutex itself, so it must not be held by the caller.
  const std::size_t count = list.size();
  return {{"response", "trigger"}, {"count", count}, {"active", active_.size()},
          {"triggers", std::move(list)}, {"current", nullptr}};
}

json TriggerManager::active_triggers_json() const {
  return {{"response", "gmsensors"}, {"count", active_.size()}};
}

Message TriggerManager::all_triggers_message(std::uint32_t connection) const {
  return Message::from_json(all_triggers_json(), connection);
}

Message TriggerManager::active_triggers_message(std::uint32_t connection) const {
  return Message::from_json(active_triggers_json(), connection);
}

std::size_t TriggerManager::add_local_trigger(const LocalTrigger& trigger,
                                              TriggerStorePtr triggers) {
  TriggerManager manager(std::move(triggers));
  const std::size_t position = manager.add_trigger_device(std::nullopt, "local", 2, 0,
                                                          trigger.settings, trigger.connection);
  manager.triggers_->notify_changed();
  return position;
}

void TriggerManager::remove_local_trigger(std::uint32_t connection, TriggerStorePtr triggers) {
  TriggerManager manager(std::move(triggers));
  // Without a removal there is no change to tell, so no event is posted.
  if (!manager.remove_trigger_device(connection)) return;
  log::debug(kModule, "remove_local_trigger - update triggers!");
  manager.triggers_->notify_changed();
}

void TriggerManager::find_triggers(EventSender events) {
  // Searches that ended are joined here; the others run on.
  searches_.remove_if([](const Search& search) { return search.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The captured shared pointers keep the store and the flag alive for as long as the thread runs.
  // The done flag is set last, so joining a finished search hardly waits.
  std::jthread thread([triggers = triggers_, search = search_, events = std::move(events),
                       done](std::stop_token stop) {
    run_search(stop, triggers, search, events);
    *done = true;
  });
  searches_.push_back(Search{std::move(done), std::move(thread)});
}

void TriggerManager::run_search(const std::stop_token& stop, const TriggerStorePtr& triggers,
                                const std::shared_ptr<SearchFlag>& search,
                                const EventSender& events) {
  std::vector<sockaddr_in> targets;
  // Kept parallel to targets, so that names[i] is the log text for targets[i].
  std::vector<std::string> names;
  for (const auto& text : broadcasting::get_addresses(kTriggerQueryPort)) {
    if (const auto address = parse_ipv4(text)) {
      targets.push_back(*address);
      names.push_back(text);
    }
  }
  const auto ask_again = [&search] {
    std::lock_guard lock(search->mutex);
    search->requested = true;
  };
  // Set before the port is bound: if another search holds it, that one sends the query again;
  // otherwise this search finds the flag in its first round and sends its own.
  ask_again();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log::error(kModule, "Error creating UDP socket: {}", std::strerror(errno));
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kTriggerSearchPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  const auto give_up = std::chrono::steady_clock::now() + kBindPatience;
  while (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    log::debug(kModule, "Error binding UDP socket: {}", std::strerror(errno));
    ask_again();
    // Gives up as soon as the next try would fall after the deadline, rather than sleeping past
    // it.
    if (std::chrono::steady_clock::now() + kBindRetry > give_up) {
      log::warn(kModule, "Trigger search gave up: port {} still busy after {} s",
                kTriggerSearchPort, kBindPatience.count());
      ::close(fd);
      return;
    }
    if (!pause(stop, kBindRetry)) {
      ::close(fd);
      return;
    }
  }
  const int on = 1;
  // Without SO_BROADCAST the system refuses to send to a broadcast address.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Fatal for this search only; the agent carries on.
    log::error(kModule, "Cannot set UDP socket to broadcast");
    ::close(fd);
    return;
  }
  // Local to this thread and used only to add to the shared list, so the owning manager's active_
  // is not touched from here.
  TriggerManager manager(triggers);
  const std::string query = trigger_query();
  auto idle_until = std::chrono::steady_clock::now() + kSearchIdle;
  while (!stop.stop_requested()) {
    bool send_query = false;
    {
      std::lock_guard lock(search->mutex);
      // Reads and clears the request in one step under the lock. Requests that pile up during a
      // round collapse into one broadcast, and the lock is free again before sending.
      send_query = std::exchange(search->requested, false);
    }
    if (send_query) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // A failed send is only logged, so one unusable interface does not keep the query from the
        // others.
        if (::sendto(fd, query.data(), query.size(), 0,
                     reinterpret_cast<const sockaddr*>(&targets[i]), sizeof targets[i]) < 0) {
          log::debug(kModule, "Cannot broadcast trigger query data on {} (err={})", names[i],
                     std::strerror(errno));
        } else {
          log::debug(kModule, "Broadcast trigger query data on {}", names[i]);
        }
      }
    }
    pollfd in{fd, POLLIN, 0};
    const int ready = ::poll(&in, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) break;
    // An interrupted poll (EINTR) is handled like a quiet slice. The idle limit is checked only in
    // such slices, so datagrams already waiting are read first.
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() >= idle_until) break;
      continue;
    }
    // Zeroed for each datagram, because the parser looks at the whole buffer and would otherwise
    // see the tail of an earlier, longer one.
    std::uint8_t buffer[kTriggerReplySize] = {};
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) break;
    // Any datagram extends the search, even one that is rejected below: one arriving at 3 s moves
    // the end to 13 s.
    idle_until = std::chrono::steady_clock::now() + kSearchIdle;
    const auto address = from_sockaddr(from);
    const auto reply = parse_trigger_reply(buffer, static_cast<std::size_t>(got));
    if (!reply || !address) {
      log::debug(kModule, "Received {} bytes from {}", got, address_text(address));
      continue;
    }
    manager.add_trigger_device(address, reply->name, reply->kind, reply->status, std::nullopt, 0);
    // Sent for a repeated reply too, although the list is then unchanged. A closed channel does
    // not end the search.
    if (!events->send(Event::trigger_message())) {
      log::debug(kModule, "find_triggers: Send error {}", "channel closed");
    }
  }
  ::close(fd);
}

}  // namespace bk
