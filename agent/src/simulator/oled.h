// OledFunction: drawing steps for a head's small display, sent together in one frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "simulator/frames.h"

namespace bk {

class OledFunction {
 public:
  OledFunction& clear();
  // Two text lines, each sent with its length + 1 and a closing 0.
  OledFunction& message(std::string_view line1, std::string_view line2);
  // The head takes the two angles in units of 2 degrees so that 360 fits a byte.
  OledFunction& pie(std::uint8_t a, std::uint32_t b, std::uint32_t c);
  OledFunction& battery(std::uint8_t a, std::uint8_t b, std::uint8_t c);
  bool is_empty() const { return steps_.empty(); }
  // [length + 2, 0x9B, steps…]; nothing when the steps do not fit one 256-byte frame,
  // since a cut drawing list would be read wrongly by the head.
  std::optional<Bytes> to_command() const;

 private:
  Bytes steps_;
};

}  // namespace bk
