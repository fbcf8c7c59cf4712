#include "line_input.h"

#include <optional>

#include "slip.h"

namespace bk::headsim {

namespace {

constexpr std::uint8_t kRomRequest = 0x00;

// One frame off the front of rx; none while it is incomplete.
std::optional<Bytes> take_frame(Bytes& rx) {
  if (rx.size() < 2) return std::nullopt;  // the length byte alone could be a 1-byte frame's or not
  const std::size_t size = rx[0] == 0 ? 256 : rx[0];
  if (rx.size() < size) return std::nullopt;
  Bytes frame(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(size));
  rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(size));
  return frame;
}

}  // namespace

LineInput::Routed LineInput::take(const std::uint8_t* data, std::size_t size, bool rom_entry_allowed) {
  Routed routed;
  if (in_rom_) {
    routed.rom_bytes.assign(data, data + size);
    return routed;
  }
  rx_.insert(rx_.end(), data, data + size);
  for (;;) {
    if (rom_entry_allowed && rx_.size() >= 2 && rx_[0] == slip::kEnd && rx_[1] == kRomRequest) {
      in_rom_ = true;
      routed.entered_rom = true;
      routed.rom_bytes = std::move(rx_);
      rx_.clear();
      return routed;
    }
    auto frame = take_frame(rx_);
    if (!frame) return routed;
    routed.frames.push_back(std::move(*frame));
  }
}

void LineInput::set_rom(bool on) {
  in_rom_ = on;
  rx_.clear();
}

}  // namespace bk::headsim
