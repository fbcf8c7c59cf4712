/*
 * Queues display steps, each a code byte followed by its arguments if it has some, and to_command
 * puts a length and a command code in front to make one frame. Steps chain and keep their call
 * order.
 */
#include "simulator/oled.h"

namespace bk {

namespace {

constexpr std::uint8_t kOledCode = 0x9B;
constexpr std::size_t kMaxFrame = 256;

void append_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

OledFunction& OledFunction::clear() {
  steps_.push_back(0x00);
  return *this;
}

OledFunction& OledFunction::message(std::string_view line1, std::string_view line2) {
  steps_.push_back(0x01);
  // The lengths count the closing zero, so "OK" has length 3. A line too long for the byte is
  // refused later by to_command's size limit.
  steps_.push_back(static_cast<std::uint8_t>(line1.size() + 1));
  steps_.push_back(static_cast<std::uint8_t>(line2.size() + 1));
  append_text(steps_, line1);
  append_text(steps_, line2);
  return *this;
}

OledFunction& OledFunction::pie(std::uint8_t a, std::uint32_t b, std::uint32_t c) {
  steps_.push_back(0x02);
  steps_.push_back(a);
  // Halved to fit a byte: 300 is sent as 150.
  steps_.push_back(static_cast<std::uint8_t>(b / 2));
  steps_.push_back(static_cast<std::uint8_t>(c / 2));
  return *this;
}

OledFunction& OledFunction::battery(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  steps_.insert(steps_.end(), {0x03, a, b, c});
  return *this;
}

std::optional<Bytes> OledFunction::to_command() const {
  const std::size_t total = steps_.size() + 2;
  if (total > kMaxFrame) return std::nullopt;
  Bytes out;
  out.reserve(total);
  // The length counts the two leading bytes; the largest frame, 256, is written as 0.
  out.push_back(static_cast<std::uint8_t>(total & 0xFF));
  out.push_back(kOledCode);
  out.insert(out.end(), steps_.begin(), steps_.end());
  return out;
}

}  // namespace bk
