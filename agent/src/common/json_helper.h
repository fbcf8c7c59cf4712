// Lookups of command parameters. They never fail: a missing member, a member of the
// wrong JSON type or a text that does not convert gives absent (the _opt forms) or the
// caller's default. Numbers may arrive as JSON numbers or as decimal texts, because the
// user interface sends both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bk::json_helper {

using json = nlohmann::json;

bool has_key(const json& params, std::string_view name);

std::optional<std::string> get_str_opt(const json& params, std::string_view name);
std::string get_str(const json& params, std::string_view name, std::string_view fallback);

std::optional<bool> get_bool_opt(const json& params, std::string_view name);
bool get_bool(const json& params, std::string_view name, bool fallback);

std::optional<std::uint64_t> get_u64_opt(const json& params, std::string_view name);
std::uint64_t get_u64(const json& params, std::string_view name, std::uint64_t fallback);

std::optional<std::uint32_t> get_u32_opt(const json& params, std::string_view name);
std::uint32_t get_u32(const json& params, std::string_view name, std::uint32_t fallback);

std::optional<std::uint8_t> get_u8_opt(const json& params, std::string_view name);
std::uint8_t get_u8(const json& params, std::string_view name, std::uint8_t fallback);

std::optional<std::int32_t> get_i32_opt(const json& params, std::string_view name);
std::int32_t get_i32(const json& params, std::string_view name, std::int32_t fallback);

std::optional<double> get_f64_opt(const json& params, std::string_view name);

std::optional<json> get_array_opt(const json& params, std::string_view name);
std::optional<json> get_object_opt(const json& params, std::string_view name);

// Text conversions shared with other parsers of user-interface input.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);  // "+"? digits
std::optional<std::int64_t> parse_signed(std::string_view text);     // [+-]? digits
std::optional<double> parse_float(std::string_view text);

}  // namespace bk::json_helper
