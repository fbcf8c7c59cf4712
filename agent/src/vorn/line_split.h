// The Vorn's line framing: the device sends one JSON object per line-feed-terminated line,
// and a read may carry several lines or part of one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bk::vorn {

// A device line longer than this without a line feed is not one the device sends; it is
// dropped rather than buffered without end.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// Appends every complete line of pending + bytes (its line feed included) to lines and
// returns the unterminated rest, which the caller passes in again with the next read.
// A rest over kMaxLineLength is dropped (and counted in dropped) instead of kept.
std::string split_rx(std::string pending, std::string_view bytes, std::vector<std::string>& lines,
                     std::size_t& dropped);

}  // namespace bk::vorn
