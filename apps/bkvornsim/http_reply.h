// The still-image server's answers: GET of any "/NAME.jpg" gives the one JPEG the device
// has, anything else 404. One request per connection, closed after the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bk::vornsim {

// A request head longer than this is refused.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

// The whole response (head and body) once request holds its complete head; none while
// more of it may still come.
std::optional<std::string> http_reply(std::string_view request, const std::string& jpeg);

}  // namespace bk::vornsim
