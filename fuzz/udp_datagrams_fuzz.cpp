// Datagrams from the local network: what the discovery responder on 11717 decides about
// one (agent queries and answers, companion device probes), and a trigger's "GM" reply to
// a trigger search, which joins the trigger list that clients are shown.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/message.h"
#include "fuzz_support.h"
#include "server/discovery.h"
#include "simulator/trigger.h"

namespace {

void discovery(std::string_view datagram, bool from_self) {
  const std::string sender = from_self ? "192.0.2.1" : "192.0.2.9";
  const auto outcome = bk::discovery::handle_datagram(
      datagram.substr(0, bk::discovery::kMaxDatagram), sender, 40000, 11717, "fuzzhost",
      [] { return std::vector<std::string>{"127.0.0.1", "192.0.2.1"}; });
  if (outcome.reply) FUZZ_CHECK(outcome.reply->ip == sender);
  if (outcome.discovered) FUZZ_CHECK(!from_self);
}

void trigger_reply(std::span<const std::uint8_t> datagram) {
  // The search receives into a zeroed buffer of this size.
  std::array<std::uint8_t, bk::kTriggerReplySize> buffer{};
  const std::size_t received = std::min(datagram.size(), buffer.size());
  std::memcpy(buffer.data(), datagram.data(), received);
  const auto reply = bk::parse_trigger_reply(buffer, received);
  if (!reply) return;
  // One manager per input, on a list of its own.
  bk::TriggerManager manager(std::make_shared<bk::TriggerStore>());
  const auto at = manager.add_trigger_device(bk::TriggerAddress{false, "192.0.2.9", 9192}, reply->name,
                                             reply->kind, reply->status, std::nullopt, 0);
  FUZZ_CHECK(at == 1);
  (void)bk::Message::to_string(manager.all_triggers_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const bool from_self = input.byte() & 1;
  discovery(input.rest_text(), from_self);
  trigger_reply(input.rest());
  return 0;
}
