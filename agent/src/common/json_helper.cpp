#include "common/json_helper.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace bk::json_helper {

namespace {

// nullptr when params is not an object or has no such member.
const json* find_member(const json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(std::string(name));
  if (it == params.end()) return nullptr;
  return &*it;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// Skips a run of digits starting at pos; returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos - start;
}

// [+-]? (digits ('.' digits*)? | '.' digits) ([eE] [+-]? digits)?  with nothing around it.
// from_chars alone would also take "nan(...)", hex-like forms and a prefix of the text.
bool is_decimal_float_shape(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t mantissa_digits = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    mantissa_digits += skip_digits(text, pos);
  }
  if (mantissa_digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (skip_digits(text, pos) == 0) return false;
  }
  return pos == text.size();
}

// Integral JSON numbers as a 64-bit pattern; fractional numbers are never integers here,
// even when they have no fractional part, so that 42.0 is not silently taken for 42.
struct IntegerValue {
  bool negative;
  std::uint64_t bits;  // the value itself when !negative, else its two's complement
};

std::optional<IntegerValue> integer_of(const json& value) {
  if (value.is_number_unsigned()) return IntegerValue{false, value.get<std::uint64_t>()};
  if (value.is_number_integer()) {
    // A json built from a C++ int holds non-negative values as signed as well.
    const auto v = value.get<std::int64_t>();
    return IntegerValue{v < 0, static_cast<std::uint64_t>(v)};
  }
  return std::nullopt;
}

// Non-negative integer from a JSON integer or an unsigned decimal text.
std::optional<std::uint64_t> unsigned_of(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return parse_unsigned(value->get_ref<const std::string&>());
  const auto integer = integer_of(*value);
  if (!integer || integer->negative) return std::nullopt;
  return integer->bits;
}

}  // namespace

bool has_key(const json& params, std::string_view name) {
  return find_member(params, name) != nullptr;
}

std::optional<std::string> get_str_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string get_str(const json& params, std::string_view name, std::string_view fallback) {
  if (auto value = get_str_opt(params, name)) return std::move(*value);
  return std::string(fallback);
}

std::optional<bool> get_bool_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool get_bool(const json& params, std::string_view name, bool fallback) {
  return get_bool_opt(params, name).value_or(fallback);
}

std::optional<std::uint64_t> get_u64_opt(const json& params, std::string_view name) {
  return unsigned_of(find_member(params, name));
}

std::uint64_t get_u64(const json& params, std::string_view name, std::uint64_t fallback) {
  return get_u64_opt(params, name).value_or(fallback);
}

std::optional<std::uint32_t> get_u32_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    // A text is checked for range, whereas a JSON number keeps only its low bits.
    const auto parsed = parse_unsigned(value->get_ref<const std::string&>());
    if (!parsed || *parsed > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*parsed);
  }
  const auto bits = unsigned_of(value);
  if (!bits) return std::nullopt;
  return static_cast<std::uint32_t>(*bits);
}

std::uint32_t get_u32(const json& params, std::string_view name, std::uint32_t fallback) {
  return get_u32_opt(params, name).value_or(fallback);
}

std::optional<std::uint8_t> get_u8_opt(const json& params, std::string_view name) {
  const auto bits = unsigned_of(find_member(params, name));
  if (!bits) return std::nullopt;
  return static_cast<std::uint8_t>(*bits);
}

std::uint8_t get_u8(const json& params, std::string_view name, std::uint8_t fallback) {
  return get_u8_opt(params, name).value_or(fallback);
}

std::optional<std::int32_t> get_i32_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    const auto parsed = parse_signed(value->get_ref<const std::string&>());
    if (!parsed || *parsed < std::numeric_limits<std::int32_t>::min() ||
        *parsed > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(*parsed);
  }
  const auto integer = integer_of(*value);
  if (!integer) return std::nullopt;
  // Only values that fit a signed 64-bit integer take part; of those, the low 32 bits.
  if (!integer->negative && integer->bits > static_cast<std::uint64_t>(
                                                std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(integer->bits));
}

std::int32_t get_i32(const json& params, std::string_view name, std::int32_t fallback) {
  return get_i32_opt(params, name).value_or(fallback);
}

std::optional<double> get_f64_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_float(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<json> get_array_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return *value;
}

std::optional<json> get_object_opt(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return *value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars would stop at the first non-digit, so the whole text is checked first.
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t result = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return result;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
  } else if (!text.empty() && text.front() == '-') {
    // The minus stays in the text: from_chars reads it and so reaches INT64_MIN.
    if (!all_digits(text.substr(1))) return std::nullopt;
  } else if (!all_digits(text)) {
    return std::nullopt;
  }
  std::int64_t result = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return result;
}

std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view unsigned_part = text;
  if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
    negative = unsigned_part.front() == '-';
    unsigned_part.remove_prefix(1);
  }
  // The words are handled here so that from_chars never sees its "nan(chars)" form.
  if (equals_ignoring_case(unsigned_part, "inf") ||
      equals_ignoring_case(unsigned_part, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_case(unsigned_part, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
  }
  if (!is_decimal_float_shape(text)) return std::nullopt;
  // from_chars takes a leading minus but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  double result = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result,
                                         std::chars_format::general);
  // A magnitude too large or too small for a double is refused, like an out-of-range
  // integer, rather than turned into infinity or zero.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return result;
}

}  // namespace bk::json_helper
