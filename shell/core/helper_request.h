// What a page asks of the desktop through the "platformHelper" handler.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace bk::shell {

struct ToProjection {
  std::string message;  // for the projection page's bridge, after the first ':'
};
struct GunAdapterSearch {};
struct ShowProjection {};
struct PlayShot {};
struct SetShotSound {
  std::string name;  // a file below the user-interface folder
};
struct OpenUrl {
  std::string url;
};
struct UnknownHelperRequest {};

using HelperRequest = std::variant<UnknownHelperRequest, ToProjection, GunAdapterSearch, ShowProjection,
                                   PlayShot, SetShotSound, OpenUrl>;

HelperRequest decode_helper_request(std::string_view text);

}  // namespace bk::shell
