// The agent request that tells web clients a head was plugged in or pulled out.
#pragma once

#include <string>

namespace bk::shell {

// {"cmd":"simstate","connected":…,"state":"plugged"|"unplugged"} as compact JSON text.
[[nodiscard]] std::string simstate_request(bool connected);

}  // namespace bk::shell
