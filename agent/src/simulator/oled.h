// OledFunction: drawing steps for a head's small display, sent together in one frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "simulator/frames.h"

namespace bk {

class OledFunction {
 public:
  OledFunction& clear();
  OledFunction& message(std::string_view line1, std::string_view line2);
  OledFunction& pie(std::uint8_t a, std::uint32_t b, std::uint32_t c);
  OledFunction& battery(std::uint8_t a, std::uint8_t b, std::uint8_t c);
  bool is_empty() const { return steps_.empty(); }
  // [length + 2, 0x9B, steps…]
  Bytes to_command() const;

 private:
  Bytes steps_;
};

}  // namespace bk
