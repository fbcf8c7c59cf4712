#include "gun_lines.h"

namespace bk::shell {

void GunLineBuffer::add(std::span<const std::uint8_t> bytes) { buffer_.append(bytes.begin(), bytes.end()); }

std::vector<GunMessage> GunLineBuffer::take() {
  std::vector<GunMessage> messages;
  for (;;) {
    const std::size_t cr = buffer_.find('\r');
    if (cr == std::string::npos) break;
    const std::size_t dash = buffer_.find('-');
    if (cr > 1 && dash < cr) {
      const std::size_t start = buffer_.front() == '\n' ? 1 : 0;
      messages.push_back({buffer_.substr(start, dash - start), buffer_.substr(dash + 1, cr - dash - 1)});
    }
    // The carriage return and the byte after it (the line feed) go with the message.
    if (buffer_.size() - cr < 3) {
      buffer_.clear();
    } else {
      buffer_.erase(0, cr + 2);
    }
  }
  return messages;
}

}  // namespace bk::shell
