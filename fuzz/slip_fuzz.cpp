// What a v5 head's ROM bootloader sends while it is programmed: SLIP frames in reads of
// any size, taken out of the stream and unescaped, and each packet read as a response.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "simulator/rom_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const std::size_t read_size = input.byte() % 64 + 1;
  const auto stream = input.rest();

  bk::rom::FrameExtractor extractor;
  std::size_t delimiters = 0;
  std::size_t packets = 0;
  while (!input.empty()) {
    const auto chunk = input.take(read_size);
    delimiters += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), bk::rom::kFrameEnd));
    for (const auto& packet : extractor.feed(chunk)) {
      ++packets;
      // An unescaped packet holds its own bytes, never a frame end, and escapes back to
      // what the stream carried.
      const auto escaped = bk::rom::escape(packet);
      FUZZ_CHECK(std::find(escaped.begin(), escaped.end(), bk::rom::kFrameEnd) == escaped.end());
      FUZZ_CHECK(bk::rom::unescape(escaped) == packet);
      (void)bk::rom::succeeded(packet);
    }
  }
  // Every packet is closed by a frame end that also opened it or follows the one before.
  FUZZ_CHECK(packets == 0 || packets < delimiters);

  // The whole input as one escaped text: unescaping and escaping again gives it back.
  if (const auto plain = bk::rom::unescape(stream)) {
    FUZZ_CHECK(bk::rom::escape(*plain) == bk::Bytes(stream.begin(), stream.end()) ||
               std::find(stream.begin(), stream.end(), bk::rom::kFrameEnd) != stream.end());
  }
  return 0;
}
