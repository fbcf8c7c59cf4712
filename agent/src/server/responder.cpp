#include "server/responder.h"

#include <limits>
#include <string>

namespace bk {

bool ExternalResponder::send_text(std::string_view line) {
  // The host reads a C string: a text with a NUL inside would arrive cut short.
  if (callback_ == nullptr || line.find('\0') != std::string_view::npos) return false;
  const std::string text(line);
  callback_(id(), user_data_, text.c_str(), -1);
  return true;
}

bool ExternalResponder::send_binary(std::span<const std::uint8_t> bytes) {
  if (callback_ == nullptr || bytes.size() > std::numeric_limits<std::int32_t>::max()) return false;
  callback_(id(), user_data_, reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::int32_t>(bytes.size()));
  return true;
}

}  // namespace bk
