/*
 * Cuts an upload's header from its payload without copying, so the result lasts only as long as
 * the frame's bytes.
 */
#include "common/savebin_frame.h"

#include "common/utf8.h"

namespace bk {

std::optional<UploadFrame> parse_upload_frame(std::string_view frame, std::size_t header_limit) {
  // The limit bounds just the colon search; the payload is cut from the whole frame.
  const std::string_view header = frame.substr(0, header_limit);
  const auto first = header.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = header.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  UploadFrame parsed{frame.substr(0, first), frame.substr(first + 1, second - first - 1),
                     frame.substr(second + 1)};
  if (!is_valid_utf8(parsed.kind) || !is_valid_utf8(parsed.name)) return std::nullopt;
  return parsed;
}

}  // namespace bk
