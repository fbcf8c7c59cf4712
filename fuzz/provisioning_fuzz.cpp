// What a head's provisioning service answers: protobuf bytes decoded as each message the
// session and the WiFi exchanges receive, described for the log, and written out again;
// and a head's WiFi answers on its serial road (reply code 0xCF).
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "process/commands/provisioning_answers.h"
#include "proto/codec.h"
#include "proto/describe.h"
#include "proto/messages.h"

namespace {

template <class Message>
void decode(std::span<const std::uint8_t> bytes) {
  const auto message = bk::prov::decode_message<Message>(bytes);
  if (!message) return;
  const std::string shown = bk::prov::describe(*message);
  // What was kept encodes, and decodes to a message described the same way.
  const auto encoded = bk::provision::create_proto_message(*message);
  FUZZ_CHECK(encoded.size() == bk::prov::encoded_size(*message));
  const auto again = bk::prov::decode_message<Message>(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(bk::prov::describe(*again) == shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const std::span<const std::uint8_t> bytes(data, size);
  decode<bk::prov::SessionData>(bytes);
  decode<bk::prov::WiFiConfigPayload>(bytes);
  decode<bk::prov::WiFiScanPayload>(bytes);
  (void)bk::provision::scan_count(bytes);
  (void)bk::provision::network_entry(bytes);
  return 0;
}
