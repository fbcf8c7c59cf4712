// Number texts of the gun adapter's replies: hexadecimal fields and the motion triple.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bk::shell {

// One to fifteen hexadecimal digits and nothing else (either case); none otherwise.
[[nodiscard]] std::optional<std::int64_t> parse_hex(std::string_view text);

// The first twelve characters as three groups of four hexadecimal digits (x, y, z);
// a group that is not hex gives 0, characters after the twelfth are ignored, and a text
// shorter than twelve gives 0 for every group it does not fill.
[[nodiscard]] std::array<std::uint16_t, 3> eval_hex(std::string_view payload);

}  // namespace bk::shell
