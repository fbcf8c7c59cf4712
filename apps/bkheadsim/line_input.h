// What a head receives on its line, split between its application, which takes frames
// that start with their length byte, and a v5 head's ROM bootloader, which takes SLIP
// bytes. A pseudo-terminal carries no reset lines, so the application hands over to the
// ROM when a SLIP request begins where a frame would: 0xC0 then the request direction
// 0x00, which no application frame has as its command code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator/frames.h"

namespace bk::headsim {

class LineInput {
 public:
  struct Routed {
    std::vector<Bytes> frames;  // complete application frames, in order
    Bytes rom_bytes;            // for the ROM, after the frames
    bool entered_rom = false;   // these bytes switched the head over
  };

  // rom_entry_allowed: a v5 head running its application.
  [[nodiscard]] Routed take(const std::uint8_t* data, std::size_t size, bool rom_entry_allowed);

  bool in_rom() const { return in_rom_; }
  // The control interface's switch; half an application frame is void either way.
  void set_rom(bool on);
  // The agent side closed the line: the programmer's restart brings the application back.
  void line_closed() { set_rom(false); }

 private:
  Bytes rx_;
  bool in_rom_ = false;
};

}  // namespace bk::headsim
