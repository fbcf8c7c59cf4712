// What other agents of a peer group send: datagrams from a member (pings, messages for
// this agent's clients), and a membership list from the relay, compared with the members
// already known and planned as contacts the way the group applies it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json_parse.h"
#include "common/message.h"
#include "fuzz_support.h"
#include "server/peers/member_address.h"
#include "server/peers/membership_diff.h"
#include "server/peers/peer_group.h"

namespace {

namespace peers = bk::peers;

const std::string kOwnUuid = "6f1c2a9e-0b7d-4c55-9a63-3e2f8d41b7a0";

void membership(const nlohmann::json& value, bool shared_router) {
  // Two members known already: one listed by the relay, one that reached out directly.
  const std::map<std::string, std::optional<peers::MemberAddress>> known{
      {"a1b2c3d4-0000-4000-8000-000000000001", peers::MemberAddress{"192.0.2.10", 11800}},
      {"a1b2c3d4-0000-4000-8000-000000000002", std::nullopt}};
  const auto diff = peers::diff_membership(kOwnUuid, known, value);
  const std::optional<std::string> router =
      shared_router ? std::optional<std::string>("198.51.100.1") : std::nullopt;
  // The group adds every member the diff names with the address its entry gives.
  for (const auto* list : {&diff.added, &diff.replaced}) {
    for (const auto& uuid : *list) {
      FUZZ_CHECK(uuid != kOwnUuid);
      FUZZ_CHECK(value.is_object() && value.contains(uuid));
      const auto address = peers::resolve_addr(kOwnUuid, uuid, value.at(uuid));
      FUZZ_CHECK(address.has_value());
      (void)peers::plan_contact(router, address->host, value.at(uuid));
    }
  }
  for (const auto& uuid : diff.added) FUZZ_CHECK(!known.contains(uuid));
  for (const auto& uuid : diff.replaced) FUZZ_CHECK(known.contains(uuid));
  for (const auto& uuid : diff.removed) FUZZ_CHECK(known.contains(uuid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  static peers::PeerGroup* const group = new peers::PeerGroup(
      nullptr, bk::net::Endpoint{"127.0.0.1", 2001}, peers::PeerGroup::Clock::now());
  bk::fuzz::Input input(data, size);
  const bool shared_router = input.byte() & 1;
  const std::string text(input.rest_text());

  if (const auto forwarded = group->process_message(peers::PeerMessage{text, true})) {
    FUZZ_CHECK(forwarded->is_object() && forwarded->contains("p2p"));
    (void)bk::Message::to_string(bk::Message::p2p_incoming(*forwarded).value);
  }
  if (const auto value = bk::parse_json(text)) membership(*value, shared_router);
  return 0;
}
