// A client's command text as the event loop takes it: JSON parsed as the WebSocket and
// host connections parse it, then the envelope ({"cmd":…} or [name, params]), the rule
// for clients on other machines and the error replies. The loop has no command areas
// registered, so every listed command answers from the loop itself and no device, file
// or program is touched.
#include <cstdint>

#include "common/json_parse.h"
#include "common/message.h"
#include "fuzz_support.h"
#include "process/event_loop.h"

namespace {

struct Loop {
  bk::ChannelPtr<bk::Message> server = bk::Channel<bk::Message>::make();
  bk::EventLoop loop{bk::AgentOptions{.data = bk::fuzz::data_folder(),
                                      .page_folder = bk::fuzz::scratch() / "ui",
                                      .flags = 0x2,
                                      .package = "fuzz"},
                     bk::ServerLink(server)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  static Loop* const shared = new Loop;
  auto value = bk::parse_json(bk::fuzz::Input(data, size).rest_text());
  if (!value) return 0;
  // The same command from this machine and from another one.
  shared->loop.process_event(bk::Event::client_message(*value, 101));
  shared->loop.process_event(
      bk::Event::client_message(std::move(*value), 102, bk::ClientOrigin{"192.0.2.7", true}));
  // Every reply goes back to the client that asked and can be put on the wire.
  while (auto message = shared->server->try_recv()) {
    FUZZ_CHECK(message->id == 101 || message->id == 102);
    const std::string text = bk::Message::to_string(message->value);
    FUZZ_CHECK(bk::parse_json(text).has_value());
  }
  return 0;
}
