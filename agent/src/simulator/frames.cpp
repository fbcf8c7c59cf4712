#include "simulator/frames.h"

#include <cstddef>

#include <fmt/format.h>

#include "platform/log.h"

namespace bk {

namespace {
constexpr const char* kModule = "simulator::connection";
}

std::vector<SimulatorData> split_rx(Bytes& buffer) {
  std::vector<SimulatorData> frames;
  std::size_t start = 0;
  // A lone byte stays put even when it is a complete 1-byte frame: the length byte of
  // the next frame may simply not have its code yet.
  while (buffer.size() - start >= 2) {
    const std::size_t n = buffer[start] == 0 ? 256 : buffer[start];
    if (buffer.size() - start < n) break;
    log::debug(kModule, "RX response: {} bytes", n);
    frames.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                        buffer.begin() + static_cast<std::ptrdiff_t>(start + n));
    start += n;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
  return frames;
}

std::string hex_bytes(const std::uint8_t* data, std::size_t size) {
  std::string text;
  text.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (i) text.push_back(' ');
    fmt::format_to(std::back_inserter(text), "{:02X}", data[i]);
  }
  return text;
}

}  // namespace bk
