/*
 * Takes a text file from bytes to typed values in stages: a size check and conversion to UTF-8, a
 * split at line feeds, then either a scan for "key=value" lines or a gathering of "Key: value"
 * pairs into groups. Keys and values are trimmed on the way, which the number parsers rely on
 * because they refuse blanks. Failure travels as an empty optional or an error text until
 * read_lines turns it into no lines, or a group getter into its fallback.
 */
#include "document/migration_text.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "document/windows1252.h"

namespace bk::migration {
namespace {

// The carriage return must be in this set: split_lines leaves it at the end of lines that came
// with CR LF.
constexpr std::string_view kBlanks = " \t\r\n\v\f";

// "key=value": the key is the text before the first "=" without trailing blanks (leading
// ones count, as does case); the value follows that "=" and any "=" right after it.
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  const auto equals = line.find('=');
  // Only the end is trimmed, so " Key=1" does not match "Key".
  if (equals == std::string_view::npos || trim_end(line.substr(0, equals)) != key) return std::nullopt;
  // "Name==a=b" gives "a=b". When nothing but "=" follows, the key still counts as found, with an
  // empty value.
  const auto value = line.find_first_not_of('=', equals);
  return trim(value == std::string_view::npos ? std::string_view() : line.substr(value));
}

// from_chars takes no leading "+", so one is removed first, except before "-", where "+-5" would
// otherwise pass as -5. The end check refuses "12a", and a value outside Int's range is an error,
// not wrapped: 256 is no uint8_t.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is checked before any content is loaded; a file of exactly 16 MiB still passes.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxFileBytes) return std::unexpected("file larger than 16 MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open");
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit of the string stream, not the bad bit of in, so it counts as
  // read and gives an empty text.
  if (in.bad()) return std::unexpected("read error");
  return document::utf8_or_windows1252(text.str());
}

// A final line feed adds no empty line: "a\nb" and "a\nb\n" both give two lines, while "a\n\nb"
// gives three.
Lines split_lines(std::string_view text) {
  Lines lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto end = text.find('\n', from);
    if (end == std::string_view::npos) {
      if (from < text.size()) lines.emplace_back(text.substr(from));
      break;
    }
    lines.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

Lines read_lines(const std::filesystem::path& path) {
  const auto text = read_text(path);
  return text ? split_lines(*text) : Lines{};
}

std::string_view trim_end(std::string_view text) {
  const auto last = text.find_last_not_of(kBlanks);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? std::string_view() : trim_end(text.substr(first));
}

// Empty fields are kept, so n separators give n + 1 fields: "a,,b" with a comma gives three, and
// an empty text gives one.
std::vector<std::string> split_fields(std::string_view text, char separator) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  while (true) {
    const auto end = text.find(separator, from);
    fields.emplace_back(trim(text.substr(from, end == std::string_view::npos ? end : end - from)));
    if (end == std::string_view::npos) return fields;
    from = end + 1;
  }
}

std::optional<std::string> find(const Lines& lines, std::string_view key) {
  for (const auto& line : lines) {
    if (const auto value = key_value(line, key)) return std::string(*value);
  }
  return std::nullopt;
}

// The fallback stands in for a missing key only; a key with an empty value returns the empty text.
std::string read(const Lines& lines, std::string_view key, std::string_view fallback) {
  return find(lines, key).value_or(std::string(fallback));
}

std::vector<std::string> find_all(const Lines& lines, std::string_view key) {
  std::vector<std::string> values;
  for (const auto& line : lines) {
    if (const auto value = key_value(line, key)) values.emplace_back(*value);
  }
  return values;
}

std::vector<Group> read_groups(const Lines& lines, const std::set<std::string, std::less<>>& starts) {
  std::vector<Group> groups;
  std::optional<Group> current;
  for (const std::string_view line : lines) {
    if (line.starts_with('\'')) continue;
    // The first colon ends the key, so "Time: 10:30" keeps "10:30" as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(trim_end(line.substr(0, colon)));
    const std::string value(trim(line.substr(colon + 1)));
    if (starts.contains(key)) {
      // A start key closes the group before it, and its own pair becomes part of the new group
      // through the assignment below.
      if (current) groups.push_back(std::move(*current));
      current.emplace();
    }
    // A key repeated within a group keeps its last value, unlike find, which takes the first.
    if (current) (*current)[key] = value;
  }
  // No start key follows the last group, so it is stored here.
  if (current) groups.push_back(std::move(*current));
  return groups;
}

// Follows the sign and whole-text rules of parse_integer. The decimal mark is a point whatever the
// locale: "1.5" and "1e2" are read, "1,5" is refused.
std::optional<float> parse_f32(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_integer<std::uint32_t>(text);
}
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  return parse_integer<std::uint8_t>(text);
}
std::optional<std::int8_t> parse_i8(std::string_view text) {
  return parse_integer<std::int8_t>(text);
}
std::optional<std::int32_t> parse_i32(std::string_view text) {
  return parse_integer<std::int32_t>(text);
}

float group_f32(const Group& group, std::string_view key, float fallback) {
  const auto found = group.find(key);
  if (found == group.end()) return fallback;
  return parse_f32(found->second).value_or(fallback);
}

std::uint32_t group_u32(const Group& group, std::string_view key, std::uint32_t fallback) {
  const auto found = group.find(key);
  if (found == group.end()) return fallback;
  return parse_u32(found->second).value_or(fallback);
}

std::string group_text(const Group& group, std::string_view key) {
  const auto found = group.find(key);
  return found == group.end() ? std::string() : found->second;
}

}  // namespace bk::migration
