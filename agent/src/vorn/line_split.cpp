/*
 * Cuts the received byte stream into lines, handing back what follows the last line feed for the
 * next call.
 */
#include "vorn/line_split.h"

namespace bk::vorn {

std::string split_rx(std::string pending, std::string_view bytes, std::vector<std::string>& lines,
                     std::size_t& dropped) {
  pending.append(bytes);
  std::size_t start = 0;
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
    // "ab\ncd" adds "ab\n" here and leaves "cd" pending.
    lines.emplace_back(pending, start, end + 1 - start);
    start = end + 1;
  }
  pending.erase(0, start);
  if (pending.size() > kMaxLineLength) {
    dropped += pending.size();
    pending.clear();
  }
  return pending;
}

}  // namespace bk::vorn
