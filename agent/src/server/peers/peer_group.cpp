#include "server/peers/peer_group.h"

#include <openssl/rand.h>

#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "server/peers/membership_diff.h"

namespace bk::peers {
namespace {

constexpr std::string_view kModule = "server::peers";

}  // namespace

std::string random_uuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& byte : bytes) byte = static_cast<unsigned char>(std::rand());
  }
  // Version and variant bits of a version-4 UUID: the high half of byte 6 becomes 4 (0xab gives
  // 0x4b) and the top two bits of byte 8 become 10 (0xff gives 0xbf).
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

PeerGroup::PeerGroup(EventSender events, net::Endpoint relay, Clock::time_point now,
                     HolePunchTiming hole_punch, std::shared_ptr<const net::WakeUp> arrivals)
    : events_(std::move(events)),
      relay_(relay),
      hole_punch_(hole_punch),
      arrivals_(std::move(arrivals)),
      uuid_(random_uuid()),
      ping_time_(now),
      filter_(relay) {}

PeerGroup::~PeerGroup() {
  std::map<std::string, std::unique_ptr<PeerConnection>> leaving;
  {
    std::lock_guard lock(members_mutex_);
    leaving.swap(members_);
  }
  // Joined outside the lock: each thread may take a moment to notice.
}

void PeerGroup::post(nlohmann::json value) {
  // A failed post drops the event: the loop is gone or going.
  if (events_) (void)events_->send(Event::internal_message(std::move(value), InternalKind::PeerGroupUpdate));
}

std::string PeerGroup::add_member(const std::string& address, std::uint16_t port,
                                  const std::string& uuid, const nlohmann::json& info,
                                  std::optional<MemberAddress> listed) {
  ConnectionSetup setup;
  setup.plan = plan_contact(router_ip_, address, info);
  setup.port = port;
  setup.own_uuid = uuid_;
  setup.member_uuid = uuid;
  setup.pair_ident = uuid_ + "_" + uuid;
  setup.relay = relay_;
  setup.hole_punch = hole_punch_;
  log::debug(kModule, "----");
  log::debug(kModule, "Local router: {}", router_ip_.value_or(""));
  log::debug(kModule, "Peer: {}:{}", address, port);
  if (setup.plan.shared_network_address) {
    log::debug(kModule, "Shared network address: {}", *setup.plan.shared_network_address);
  }
  log::debug(kModule, "----");
  std::unique_ptr<PeerConnection> replaced;
  {
    std::lock_guard lock(members_mutex_);
    auto& slot = members_[uuid];
    replaced = std::move(slot);
    if (replaced) filter_.forget_host(replaced->host);
    filter_.allow_host(address);
    if (setup.plan.shared_network_address) filter_.allow_host(*setup.plan.shared_network_address);
    slot = std::make_unique<PeerConnection>(address, std::move(listed), std::move(setup), arrivals_);
  }
  replaced.reset();  // its thread ends here, outside the lock
  post({{"response", "p2p"}, {"addmember", uuid}});
  return uuid;
}

void PeerGroup::update(const nlohmann::json& membership) {
  log::info(kModule, "Update membership: {}", membership.dump());
  std::map<std::string, std::optional<MemberAddress>> known;
  {
    // The diff works on a copy of the listed addresses, so the lock is free again when add_member
    // takes it.
    std::lock_guard lock(members_mutex_);
    for (const auto& [uuid, member] : members_) known.emplace(uuid, member->listed);
  }
  const MembershipDiff diff = diff_membership(uuid_, known, membership);
  auto add = [&](const std::string& uuid) {
    const auto& info = membership.at(uuid);
    const auto address = resolve_addr(uuid_, uuid, info);
    add_member(address->host, address->port, uuid, info, address);
  };
  for (const auto& uuid : diff.added) add(uuid);
  for (const auto& uuid : diff.replaced) add(uuid);
  for (const auto& uuid : diff.removed) {
    std::unique_ptr<PeerConnection> gone;
    {
      std::lock_guard lock(members_mutex_);
      const auto member = members_.find(uuid);
      // Already out of the table: nothing to stop and no departure to announce.
      if (member == members_.end()) continue;
      gone = std::move(member->second);
      members_.erase(member);
      filter_.forget_host(gone->host);
    }
    gone.reset();
    post({{"response", "p2p"}, {"delmember", uuid}});
  }
}

// Hands out at most one message per call, from the first member in uuid order that has one queued.
std::optional<PeerMessage> PeerGroup::check_messages() {
  std::lock_guard lock(members_mutex_);
  for (auto& [uuid, member] : members_) {
    if (auto message = member->messages().pop()) return message;
  }
  return std::nullopt;
}

// Returns a value only for an object with "p2p", which the caller passes on; a ping is consumed
// here, and anything else gives none.
std::optional<nlohmann::json> PeerGroup::process_message(const PeerMessage& message) {
  auto object = nlohmann::json::parse(message.data, nullptr, false);
  // Parsing does not throw: bad text yields a discarded value, which is not an object and ends
  // here too.
  if (!object.is_object()) return std::nullopt;
  if (object.contains("p2p")) {
    log::debug(kModule, "P2P message for client: {}", object.dump());
    return object;
  }
  const auto request = object.find("request");
  if (request == object.end() || !request->is_string()) return std::nullopt;
  const auto& text = request->get_ref<const std::string&>();
  if (text != "ping") {
    log::debug(kModule, "peer2peer unknown request: {}", text);
    return std::nullopt;
  }
  ++ping_count_;
  const auto from = object.find("from");
  if (from != object.end() && from->is_string()) {
    std::lock_guard lock(members_mutex_);
    if (const auto member = members_.find(from->get<std::string>()); member != members_.end()) {
      // The member gets the group's running total: after two pings from one member and one from
      // another, they show 2 and 3.
      member->second->ping_count = ping_count_;
    }
  }
  // list_group locks the table itself, so the lock above has to be released by now.
  list_group();
  return std::nullopt;
}

void PeerGroup::send_msg_to_all(const nlohmann::json& value) {
  const std::string text = value.dump() + "\n";
  std::lock_guard lock(members_mutex_);
  if (members_.empty()) return;
  log::debug(kModule, "Send to {} member(s): {}", members_.size(), text);
  for (auto& [uuid, member] : members_) member->output().push({text, false});
}

void PeerGroup::send_to_all(const std::string& request) {
  send_msg_to_all({{"from", uuid_}, {"request", request}});
}

bool PeerGroup::ping(Clock::time_point now) {
  // Exactly ten seconds is not enough, only more; the first pings are counted from the time given
  // to the constructor.
  if (now - ping_time_ <= kPingInterval) return false;
  send_to_all("ping");
  ping_time_ = now;
  return true;
}

void PeerGroup::list_group() {
  std::lock_guard lock(members_mutex_);
  log::debug(kModule, "Peer group:");
  log::debug(kModule, "{} (me) {}", uuid_, ping_count_);
  for (const auto& [uuid, member] : members_) {
    log::debug(kModule, "{} {} {}", uuid, member->port, member->ping_count);
  }
}

std::size_t PeerGroup::member_count() const {
  std::lock_guard lock(members_mutex_);
  return members_.size();
}

bool PeerGroup::has_member(const std::string& uuid) const {
  std::lock_guard lock(members_mutex_);
  return members_.contains(uuid);
}

std::optional<std::uint32_t> PeerGroup::member_ping_count(const std::string& uuid) const {
  std::lock_guard lock(members_mutex_);
  const auto member = members_.find(uuid);
  if (member == members_.end()) return std::nullopt;
  return member->second->ping_count;
}

}  // namespace bk::peers
