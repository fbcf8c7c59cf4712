// Command parameters as every command area reads them: each member of a client's object
// through each lookup, and every text through the number conversions. The lookups must
// agree with one another on what a member holds.
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/json_helper.h"
#include "common/json_parse.h"
#include "fuzz_support.h"

namespace {

namespace jh = bk::json_helper;
using nlohmann::json;

void check_text(std::string_view text) {
  const auto unsigned_value = jh::parse_unsigned(text);
  const auto signed_value = jh::parse_signed(text);
  (void)jh::parse_float(text);
  if (unsigned_value) {
    // A text read as a number reads the same when written back.
    FUZZ_CHECK(jh::parse_unsigned(fmt::to_string(*unsigned_value)) == unsigned_value);
    if (*unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      FUZZ_CHECK(signed_value == static_cast<std::int64_t>(*unsigned_value));
    }
  }
  if (signed_value) FUZZ_CHECK(jh::parse_signed(fmt::to_string(*signed_value)) == signed_value);
}

void check_member(const json& params, const std::string& name) {
  const bool present = jh::has_key(params, name);
  const auto u64 = jh::get_u64_opt(params, name);
  const auto u32 = jh::get_u32_opt(params, name);
  const auto u8 = jh::get_u8_opt(params, name);
  const auto i32 = jh::get_i32_opt(params, name);
  const auto f64 = jh::get_f64_opt(params, name);
  const auto text = jh::get_str_opt(params, name);
  const auto flag = jh::get_bool_opt(params, name);
  const auto array = jh::get_array_opt(params, name);
  const auto object = jh::get_object_opt(params, name);
  if (!present) {
    FUZZ_CHECK(!u64 && !u32 && !u8 && !i32 && !f64 && !text && !flag && !array && !object);
    FUZZ_CHECK(jh::get_u32(params, name, 77) == 77 && jh::get_str(params, name, "x") == "x");
    return;
  }
  // A member has one JSON type, so at most one of these finds it.
  FUZZ_CHECK(int(text.has_value()) + int(flag.has_value()) + int(array.has_value()) +
                 int(object.has_value()) <= 1);
  // Every unsigned reading is the 64-bit one, cut to its width; a text must fit it.
  FUZZ_CHECK(u8.has_value() == u64.has_value());
  if (u8) FUZZ_CHECK(*u8 == static_cast<std::uint8_t>(*u64));
  if (u32) FUZZ_CHECK(u64 && *u32 == static_cast<std::uint32_t>(*u64));
  if (u64 && !u32) FUZZ_CHECK(text && *u64 > std::numeric_limits<std::uint32_t>::max());
  if (u64 && text) FUZZ_CHECK(jh::parse_unsigned(*text) == u64);
  if (i32 && text) FUZZ_CHECK(jh::parse_signed(*text) == *i32);
  if ((u64 || i32) && !text) FUZZ_CHECK(f64.has_value());
  FUZZ_CHECK(jh::get_u32(params, name, 77) == u32.value_or(77));
  FUZZ_CHECK(jh::get_i32(params, name, -5) == i32.value_or(-5));
  if (text) check_text(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const std::string_view raw = bk::fuzz::Input(data, size).rest_text();
  check_text(raw);
  const auto params = bk::parse_json(raw);
  if (!params) return 0;
  // The names commands ask for, present or not, and every member the client sent.
  for (const char* name : {"cmd", "sim", "addr", "count", "points", "x", "y", "flags", "data"}) {
    check_member(*params, name);
  }
  if (params->is_object()) {
    for (const auto& [name, member] : params->items()) check_member(*params, name);
  }
  return 0;
}
