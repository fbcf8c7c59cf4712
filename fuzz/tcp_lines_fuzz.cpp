// What a TCP command client sends: newline-separated JSON commands arriving in reads of
// any size, cut and parsed as the TCP server does before they go to the event loop.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/event.h"
#include "fuzz_support.h"
#include "server/tcpserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const std::size_t read_size = input.byte() % 128 + 1;
  const bk::ClientOrigin origin{"192.0.2.7", (read_size & 1) != 0};

  auto events = bk::Channel<bk::Event>::make();
  std::string pending;
  std::size_t newlines_taken = 0;
  while (!input.empty()) {
    pending.append(bk::fuzz::as_text(input.take(read_size)));
    const std::size_t used = bk::tcpserver::dispatch_commands(pending, 101, origin, events);
    FUZZ_CHECK(used <= pending.size());
    // Only whole lines are taken: what is used ends with a line feed, and what stays has none.
    FUZZ_CHECK(used == 0 || pending[used - 1] == '\n');
    FUZZ_CHECK(pending.find('\n', used) == std::string::npos);
    newlines_taken += static_cast<std::size_t>(std::count(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used), '\n'));
    pending.erase(0, used);
  }
  // The client ends its input: an unfinished last line is a command too.
  if (!pending.empty()) {
    pending.push_back('\n');
    newlines_taken += static_cast<std::size_t>(std::count(pending.begin(), pending.end(), '\n'));
    FUZZ_CHECK(bk::tcpserver::dispatch_commands(pending, 101, origin, events) == pending.size());
  }
  // No more commands than lines, each a client message from this client.
  std::size_t commands = 0;
  while (auto event = events->try_recv()) {
    const auto* message = std::get_if<bk::ClientMessage>(&event->message);
    FUZZ_CHECK(message != nullptr);
    FUZZ_CHECK(event->source() == 101);
    ++commands;
  }
  FUZZ_CHECK(commands <= newlines_taken);
  return 0;
}
