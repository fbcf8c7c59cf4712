// The relay's answer to a membership exchange over TCP: lines in reads of any size, each
// read as membership, challenge, router address or end.
#include <cstdint>

#include "common/message.h"
#include "fuzz_support.h"
#include "server/peers/relay_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const std::size_t read_size = input.byte() % 100 + 1;

  bk::peers::LineBuffer lines;
  while (!input.empty()) {
    lines.append(bk::fuzz::as_text(input.take(read_size)));
    while (auto line = lines.next_line()) {
      FUZZ_CHECK(!line->empty() && line->find('\n') == std::string::npos);
      const auto reply = bk::peers::parse_reply_line(*line);
      if (const auto* membership = std::get_if<bk::peers::MembershipLine>(&reply)) {
        FUZZ_CHECK(membership->membership.is_object());
        (void)bk::Message::to_string(membership->membership);
      }
    }
  }
  return 0;
}
