// The ports an agent's servers listen on.
#pragma once

#include <cstdint>

namespace bk {

struct ServerPorts {
  std::uint16_t http = 11711;
  std::uint16_t websocket = 11772;
  std::uint16_t tcp = 11773;
  std::uint16_t discovery = 11717;
};

}  // namespace bk
