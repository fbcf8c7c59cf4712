/*
 * Matches a page's text against fixed commands and prefixes; unmatched texts and empty shot or URL
 * arguments give UnknownHelperRequest.
 */
#include "helper_request.h"

#include <vector>

namespace bk::shell {

namespace {

// Split at single spaces, keeping empty parts, so "a  b" has three parts.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto space = text.find(' ');
    parts.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return parts;
    text.remove_prefix(space + 1);
  }
}

}  // namespace

HelperRequest decode_helper_request(std::string_view text) {
  // Cuts at the first colon only, so "!proj:a:b" passes on "a:b".
  if (text.starts_with("!proj:")) return ToProjection{std::string(text.substr(text.find(':') + 1))};
  if (text == "!ble") return GunAdapterSearch{};
  if (text == "!project") return ShowProjection{};
  if (text == "!shot") return PlayShot{};
  if (text.starts_with("!set shot ")) {
    const auto parts = split_spaces(text);
    // "!set shot x.wav" splits into "!set", "shot" and "x.wav"; the name ends at the next space.
    if (parts.size() < 3 || parts[2].empty()) return UnknownHelperRequest{};
    return SetShotSound{std::string(parts[2])};
  }
  if (text.starts_with("!open ")) {
    const auto parts = split_spaces(text);
    // The matched prefix contains a space, so parts[1] exists, though it may be empty.
    if (parts[1].empty()) return UnknownHelperRequest{};
    return OpenUrl{std::string(parts[1])};
  }
  return UnknownHelperRequest{};
}

}  // namespace bk::shell
