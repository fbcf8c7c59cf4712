// The header of a binary upload, "{kind}:{name}:{payload}", as pages send it over a
// WebSocket text frame ("savebin:…") or through the host bridge.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace bk {

struct UploadFrame {
  std::string_view kind;     // "savebin" for a binary save
  std::string_view name;     // the object name
  std::string_view payload;  // everything after the second colon
};

// Splits the frame at its first two colons, both of which must lie within the first
// header_limit bytes; kind and name must be valid UTF-8. Absent otherwise. The views
// point into frame.
[[nodiscard]] std::optional<UploadFrame> parse_upload_frame(std::string_view frame,
                                                            std::size_t header_limit);

// The header limits of the two ways in.
inline constexpr std::size_t kWebSocketUploadHeaderLimit = 256;
inline constexpr std::size_t kHostUploadHeaderLimit = 64;

}  // namespace bk
