// USB vendor and product ids as the shell compares them: "vvvv:pppp", four lower-case
// hexadecimal digits each, and the ids that mark a simulator head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bk::shell {

[[nodiscard]] std::string vid_pid_text(std::uint16_t vendor, std::uint16_t product);

// One id as udev reports it (a sysattr such as "0403" or a property such as "D8B2"):
// one to four hexadecimal digits, nothing else; surrounding white space is allowed
// because sysattr files end in a line feed.
[[nodiscard]] std::optional<std::uint16_t> parse_usb_id(std::string_view text);

// The vid_pid of a device from its two id texts; none when either cannot be read.
[[nodiscard]] std::optional<std::string> vid_pid_from(std::optional<std::string_view> vendor,
                                                      std::optional<std::string_view> product);

// Exact comparison: an upper-case or unpadded text is not a head.
[[nodiscard]] bool is_head_vid_pid(std::string_view vid_pid);

}  // namespace bk::shell
