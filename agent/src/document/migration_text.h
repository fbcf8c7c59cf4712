// Reading the earlier version's text files: bounded in size, UTF-8 or Windows-1252, split
// into lines; its two line formats (key=value settings, "Key: value" groups); and number
// parsing that says "no" instead of guessing, so that callers fall back to defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bk::migration {

// Larger files are refused: the earlier version never wrote anything near this.
inline constexpr std::uintmax_t kMaxFileBytes = 16u * 1024 * 1024;

using Lines = std::vector<std::string>;
using Group = std::map<std::string, std::string, std::less<>>;

// The file's text as UTF-8 (Windows-1252 when it is not UTF-8), or why it was not read.
[[nodiscard]] std::expected<std::string, std::string> read_text(const std::filesystem::path& path);
// The text split at line feeds; a carriage return stays on its line until trimmed.
Lines split_lines(std::string_view text);
// read_text then split_lines; an unreadable file gives no lines.
Lines read_lines(const std::filesystem::path& path);

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
std::vector<std::string> split_fields(std::string_view text, char separator);

// The value of the first "key=value" line for key (see key_value in the source).
std::optional<std::string> find(const Lines& lines, std::string_view key);
std::string read(const Lines& lines, std::string_view key, std::string_view fallback);
// The values of every line for key, in file order.
std::vector<std::string> find_all(const Lines& lines, std::string_view key);

// "Key: value" pairs gathered into groups; a key from starts begins a new group, and
// pairs before the first such key are dropped. Lines starting with an apostrophe are
// comments.
std::vector<Group> read_groups(const Lines& lines, const std::set<std::string, std::less<>>& starts);

// Whole-text conversions; anything else in the text (blanks included) is no number.
std::optional<float> parse_f32(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint8_t> parse_u8(std::string_view text);
std::optional<std::int8_t> parse_i8(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);

// A group's member converted, or the fallback when missing or unparsable.
float group_f32(const Group& group, std::string_view key, float fallback = 0.0f);
std::uint32_t group_u32(const Group& group, std::string_view key, std::uint32_t fallback = 0);
std::string group_text(const Group& group, std::string_view key);

}  // namespace bk::migration
