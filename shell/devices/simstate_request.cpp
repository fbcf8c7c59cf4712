/*
 * Builds the request text, giving the connection state both as a word and as a boolean.
 */
#include "simstate_request.h"

#include <nlohmann/json.hpp>

namespace bk::shell {

std::string simstate_request(bool connected) {
  const nlohmann::json request = {
      {"cmd", "simstate"}, {"state", connected ? "plugged" : "unplugged"}, {"connected", connected}};
  return request.dump();
}

}  // namespace bk::shell
