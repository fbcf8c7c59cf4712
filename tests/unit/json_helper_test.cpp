/*
 * Pins down how loosely typed JSON parameters become C++ values, and above all which inputs count
 * as absent. Tables run one member value through several getters at once, so their differences
 * show side by side. The optional getters come first, then the same lookups with a fallback, and
 * finally the text parsers called directly. Expectations are exact, including which low bits
 * remain of a number too large for its target. A changed cell therefore means changed behaviour
 * for callers that send such a value.
 */
#include "common/json_helper.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace jh = bk::json_helper;
using json = nlohmann::json;

// One name for an empty result of any type: nullopt converts to each optional in the tables and
// can be compared with each of them.
constexpr std::nullopt_t kAbsent = std::nullopt;

// Parameters as the user interface sends them: {"x": <value>} parsed from text, so
// non-negative integers arrive as number_unsigned and negative ones as number_integer.
json params_with(const char* value_json) {
  // The value is pasted in as raw JSON, so a text has to bring its own quotes: "42" with quotes
  // gives {"x":"42"}, without them {"x":42}.
  return json::parse(std::string(R"({"x":)") + value_json + "}");
}

// ---------------------------------------------------------------------------------------
// Integer and floating-point getters over the same member value.

struct NumericCase {
  // Raw JSON for the member, not a C++ text.
  const char* value_json;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint8_t> u8;
  std::optional<std::int32_t> i32;
  std::optional<double> f64;
};

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// One above the largest signed 64-bit value, and so the first integer the signed getter refuses.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Worked rows: 300 is 256 + 44, so the 8-bit column holds 44. 4294967297 is 2^32 + 1, so its low
// 32 bits are 1; as text it is absent for both 32-bit getters, yet the 8-bit one still gives 1
// from its low bits. 4294967295 has 32 set bits, which read as -1 when signed. -2147483649 is one
// below the signed minimum and wraps to 2147483647. Negative values are absent in the unsigned
// columns.
const NumericCase kNumericCases[] = {
    // value                        u64          u32          u8       i32          f64
    {"42",                          42,          42,          42,      42,          42.0},
    {R"("42")",                     42,          42,          42,      42,          42.0},
    {R"("+7")",                     7,           7,           7,       7,           7.0},
    {R"("007")",                    7,           7,           7,       7,           7.0},
    {"0",                           0,           0,           0,       0,           0.0},
    // A fractional JSON number is never an integer, even without a fractional part.
    {"42.0",                        kAbsent,     kAbsent,     kAbsent, kAbsent,     42.0},
    {R"("42.0")",                   kAbsent,     kAbsent,     kAbsent, kAbsent,     42.0},
    {"1.5",                         kAbsent,     kAbsent,     kAbsent, kAbsent,     1.5},
    {R"("1.5")",                    kAbsent,     kAbsent,     kAbsent, kAbsent,     1.5},
    {R"("1e3")",                    kAbsent,     kAbsent,     kAbsent, kAbsent,     1000.0},
    {"-1",                          kAbsent,     kAbsent,     kAbsent, -1,          -1.0},
    {R"("-1")",                     kAbsent,     kAbsent,     kAbsent, -1,          -1.0},
    // JSON numbers keep their low bits; texts must fit the target type.
    {"300",                         300,         300,         44,      300,         300.0},
    {R"("300")",                    300,         300,         44,      300,         300.0},
    {"4294967297",                  4294967297u, 1,           1,       1,           4294967297.0},
    {R"("4294967297")",             4294967297u, kAbsent,     1,       kAbsent,     4294967297.0},
    {"4294967295",                  4294967295u, 4294967295u, 255,     -1,          4294967295.0},
    {R"("4294967295")",             4294967295u, 4294967295u, 255,     kAbsent,     4294967295.0},
    {"2147483648",                  2147483648u, 2147483648u, 0,       kI32Min,     2147483648.0},
    {R"("2147483648")",             2147483648u, 2147483648u, 0,       kAbsent,     2147483648.0},
    {R"("2147483647")",             2147483647u, 2147483647u, 255,     2147483647,  2147483647.0},
    {R"("-2147483648")",            kAbsent,     kAbsent,     kAbsent, kI32Min,     -2147483648.0},
    {"-2147483649",                 kAbsent,     kAbsent,     kAbsent, 2147483647,  -2147483649.0},
    {R"("-2147483649")",            kAbsent,     kAbsent,     kAbsent, kAbsent,     -2147483649.0},
    // The signed getter takes JSON integers only below 2^63; the double is the nearest one.
    {"9223372036854775807",         kTwoTo63 - 1, 4294967295u, 255,    -1,          0x1p63},
    {"9223372036854775808",         kTwoTo63,    0,           0,       kAbsent,     0x1p63},
    {"-9223372036854775808",        kAbsent,     kAbsent,     kAbsent, 0,           -0x1p63},
    {"18446744073709551615",        kU64Max,     4294967295u, 255,     kAbsent,     0x1p64},
    {R"("18446744073709551615")",   kU64Max,     kAbsent,     255,     kAbsent,     0x1p64},
    {R"("18446744073709551616")",   kAbsent,     kAbsent,     kAbsent, kAbsent,     0x1p64},
    // Not numbers at all.
    {"null",                        kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {"true",                        kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {"false",                       kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {R"("true")",                   kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {R"("")",                       kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {R"(" 7")",                     kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {R"("7 ")",                     kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {R"("0x10")",                   kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {"[1]",                         kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
    {R"({"x":1})",                  kAbsent,     kAbsent,     kAbsent, kAbsent,     kAbsent},
};

TEST(JsonHelperNumbers, EachGetterAcceptsOnlyWhatFitsItsType) {
  for (const NumericCase& c : kNumericCases) {
    // The raw value identifies the row, since five checks share these lines for the whole table.
    SCOPED_TRACE(c.value_json);
    const json p = params_with(c.value_json);
    // The five getters read the same object, so one row shows how they differ on a single value.
    EXPECT_EQ(jh::get_u64_opt(p, "x"), c.u64);
    EXPECT_EQ(jh::get_u32_opt(p, "x"), c.u32);
    EXPECT_EQ(jh::get_u8_opt(p, "x"), c.u8);
    EXPECT_EQ(jh::get_i32_opt(p, "x"), c.i32);
    EXPECT_EQ(jh::get_f64_opt(p, "x"), c.f64);
  }
}

// Values put into a json by code (rather than parsed) hold non-negative integers as
// number_integer; they must read the same as parsed ones.
TEST(JsonHelperNumbers, SignedStorageOfNonNegativeIntegersIsAccepted) {
  // Starts as null and becomes an object with the first member assigned.
  json p;
  p["x"] = 300;
  // 2^32 + 1, chosen so that its low 32 bits are 1 and easy to tell from the full value.
  p["big"] = std::int64_t{4294967297};
  p["neg"] = -3;
  // Makes sure the value really has signed storage. Otherwise the checks below would only repeat
  // the parsed case.
  ASSERT_TRUE(p["x"].is_number_integer() && !p["x"].is_number_unsigned());

  EXPECT_EQ(jh::get_u64_opt(p, "x"), 300u);
  EXPECT_EQ(jh::get_u32_opt(p, "x"), 300u);
  // 300 - 256 = 44: the low eight bits, just as for a parsed 300.
  EXPECT_EQ(jh::get_u8_opt(p, "x"), 44u);
  EXPECT_EQ(jh::get_i32_opt(p, "x"), 300);
  EXPECT_EQ(jh::get_f64_opt(p, "x"), 300.0);

  EXPECT_EQ(jh::get_u32_opt(p, "big"), 1u);
  EXPECT_EQ(jh::get_i32_opt(p, "big"), 1);

  // Signed storage alone is no reason to refuse, but a negative value is: unsigned getters give
  // nothing instead of wrapping.
  EXPECT_EQ(jh::get_u64_opt(p, "neg"), kAbsent);
  EXPECT_EQ(jh::get_u32_opt(p, "neg"), kAbsent);
  EXPECT_EQ(jh::get_u8_opt(p, "neg"), kAbsent);
  EXPECT_EQ(jh::get_i32_opt(p, "neg"), -3);
}

TEST(JsonHelperNumbers, FloatTextsIncludeInfinityAndNan) {
  // JSON has no literal for infinity or NaN, so they can arrive only as texts.
  const json p = json::parse(R"({"inf":"-Infinity","nan":"NaN","num":"2.5e-1"})");
  EXPECT_EQ(jh::get_f64_opt(p, "inf"), -std::numeric_limits<double>::infinity());
  const auto nan = jh::get_f64_opt(p, "nan");
  ASSERT_TRUE(nan.has_value());
  // NaN is not equal to itself, so it has to be tested with isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(*nan));
  // 0.25 is a power of two and exact in a double, so plain equality works.
  EXPECT_EQ(jh::get_f64_opt(p, "num"), 0.25);
}

// ---------------------------------------------------------------------------------------
// Text and boolean getters.

struct TextBoolCase {
  const char* value_json;
  std::optional<std::string> str;
  std::optional<bool> boolean;
};

// Nothing is converted here: the text "true" is not a boolean, 1 and 0 are not booleans, and
// numbers are not turned into text. An empty text is present and differs from absent.
const TextBoolCase kTextBoolCases[] = {
    {R"("hello")", "hello", kAbsent},
    {R"("")", "", kAbsent},
    {R"("true")", "true", kAbsent},
    {R"("42")", "42", kAbsent},
    {"true", kAbsent, true},
    {"false", kAbsent, false},
    {"1", kAbsent, kAbsent},
    {"0", kAbsent, kAbsent},
    {"-1", kAbsent, kAbsent},
    {"1.5", kAbsent, kAbsent},
    {"null", kAbsent, kAbsent},
    {R"(["a"])", kAbsent, kAbsent},
    {R"({"a":"b"})", kAbsent, kAbsent},
};

TEST(JsonHelperTextAndBool, OnlyTheMatchingJsonTypeIsAccepted) {
  for (const TextBoolCase& c : kTextBoolCases) {
    SCOPED_TRACE(c.value_json);
    const json p = params_with(c.value_json);
    // Both getters see each value, so a row also shows that what one accepts the other refuses.
    EXPECT_EQ(jh::get_str_opt(p, "x"), c.str);
    EXPECT_EQ(jh::get_bool_opt(p, "x"), c.boolean);
  }
}

// ---------------------------------------------------------------------------------------
// Arrays and objects.

TEST(JsonHelperContainers, ArraysAndObjectsAreReturnedWholeAndOnlyForTheirType) {
  // "s" holds a text that looks like an array and "n" is null, so that neither is mistaken for a
  // container.
  const json p = json::parse(R"({"a":[1,"two",[3]],"o":{"k":{"n":1}},"e":[],"s":"[1]","n":null})");

  // Nested elements of mixed types must come back unchanged, including the inner array.
  EXPECT_EQ(jh::get_array_opt(p, "a"), json::parse(R"([1,"two",[3]])"));
  // An empty array is a value of its own and must not be reported as absent.
  EXPECT_EQ(jh::get_array_opt(p, "e"), json::array());
  EXPECT_EQ(jh::get_object_opt(p, "o"), json::parse(R"({"k":{"n":1}})"));

  // Wrong types and a missing name give the same result, so a caller cannot tell them apart by
  // this getter.
  for (const char* name : {"o", "s", "n", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(jh::get_array_opt(p, name), kAbsent);
  }
  // The arrays "a" and "e" must be refused here although they are containers too.
  for (const char* name : {"a", "e", "s", "n", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(jh::get_object_opt(p, name), kAbsent);
  }
}

// ---------------------------------------------------------------------------------------
// Member lookup.

TEST(JsonHelperLookup, NullMemberExistsButEveryGetterGivesAbsent) {
  const json p = json::parse(R"({"x":null})");
  // has_key tells only that the name is there, not that a getter can use its value.
  EXPECT_TRUE(jh::has_key(p, "x"));
  EXPECT_EQ(jh::get_str_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_bool_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_u64_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_u32_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_u8_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_i32_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_f64_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_array_opt(p, "x"), kAbsent);
  EXPECT_EQ(jh::get_object_opt(p, "x"), kAbsent);
}

TEST(JsonHelperLookup, NamesMatchExactly) {
  const json p = json::parse(R"({"Mode":"fast","xy":1,"":"empty"})");
  EXPECT_TRUE(jh::has_key(p, "Mode"));
  EXPECT_EQ(jh::get_str_opt(p, "Mode"), "fast");

  // Covers other letter case, a prefix, a trailing space and names one letter shorter or longer
  // than "xy". None of them may match.
  for (const char* name : {"mode", "MODE", "Mod", "Mode ", "x", "xyz"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(jh::has_key(p, name));
    EXPECT_EQ(jh::get_str_opt(p, name), kAbsent);
    EXPECT_EQ(jh::get_u32_opt(p, name), kAbsent);
  }
  // The empty name is an ordinary key and is found like the others.
  EXPECT_TRUE(jh::has_key(p, ""));
  EXPECT_EQ(jh::get_str_opt(p, ""), "empty");
}

TEST(JsonHelperLookup, NameIsTakenByLengthNotUpToATerminator) {
  const json p = json::parse(R"({"x":1,"xy":2})");
  // The view made from this has length 1, but the next byte is 'y' and not a terminator. A lookup
  // that ran on to the terminator would search for "xy" and return 2 instead of 1.
  const std::string buffer = "xy";
  // A view of just "x" inside a longer buffer.
  EXPECT_EQ(jh::get_u32_opt(p, std::string_view(buffer.data(), 1)), 1u);
}

TEST(JsonHelperLookup, ParamsThatAreNotAnObjectHoldNothing) {
  // The array contains an object with an "x", which must not be searched; the other values have no
  // members at all.
  const json not_objects[] = {json(nullptr), json::parse(R"([{"x":1}])"), json("x"), json(5),
                              json(true)};
  for (const json& p : not_objects) {
    SCOPED_TRACE(p.dump());
    // Looking up a name in a value that is not an object must neither throw nor change anything,
    // as the value is const.
    EXPECT_FALSE(jh::has_key(p, "x"));
    EXPECT_EQ(jh::get_str_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_bool_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_u64_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_u32_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_u8_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_i32_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_f64_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_array_opt(p, "x"), kAbsent);
    EXPECT_EQ(jh::get_object_opt(p, "x"), kAbsent);
    // The forms with a fallback treat such parameters like a missing member.
    EXPECT_EQ(jh::get_str(p, "x", "dflt"), "dflt");
    EXPECT_EQ(jh::get_u32(p, "x", 9u), 9u);
  }
}

// ---------------------------------------------------------------------------------------
// The forms with a fallback.

TEST(JsonHelperFallback, FallbackOnlyWhenAbsentOrUnusable) {
  // "bad" is a text that looks like a boolean and "frac" is a whole value written as a fraction.
  // Both are present but unusable for the getters that ask for them.
  const json p = json::parse(
      R"({"s":"text","b":false,"n":300,"neg":-5,"num":7,"bad":"true","frac":42.0})");

  EXPECT_EQ(jh::get_str(p, "s", "dflt"), "text");
  // The 7 is not turned into "7"; a number is unusable as text.
  EXPECT_EQ(jh::get_str(p, "num", "dflt"), "dflt");
  EXPECT_EQ(jh::get_str(p, "missing", "dflt"), "dflt");

  // A present false must not be mistaken for "absent".
  EXPECT_FALSE(jh::get_bool(p, "b", true));
  // Asked with both fallbacks, the result follows the fallback each time. A single call with true
  // could not show that the text "true" was not read as a boolean.
  EXPECT_TRUE(jh::get_bool(p, "bad", true));
  EXPECT_FALSE(jh::get_bool(p, "bad", false));
  EXPECT_TRUE(jh::get_bool(p, "missing", true));

  EXPECT_EQ(jh::get_u64(p, "n", 1), 300u);
  // The negative value is refused, so the result is the fallback 1 and not a huge wrapped number.
  EXPECT_EQ(jh::get_u64(p, "neg", 1), 1u);
  EXPECT_EQ(jh::get_u32(p, "n", 1), 300u);
  // 42.0 is stored as floating point, so it does not count as an integer and 1 is returned.
  EXPECT_EQ(jh::get_u32(p, "frac", 1), 1u);
  // Too large for eight bits but still usable: the low bits, 44, come back and not the fallback.
  EXPECT_EQ(jh::get_u8(p, "n", 1), 44u);
  EXPECT_EQ(jh::get_u8(p, "s", 1), 1u);
  EXPECT_EQ(jh::get_i32(p, "neg", 1), -5);
  EXPECT_EQ(jh::get_i32(p, "bad", 1), 1);
  // The fallback may be negative and is returned as given.
  EXPECT_EQ(jh::get_i32(p, "missing", -1), -1);
}

// ---------------------------------------------------------------------------------------
// Text conversions.

struct UnsignedTextCase {
  const char* text;
  // Absent means the whole text is refused; there is no partial result for a valid beginning such
  // as the 7 in "7x".
  std::optional<std::uint64_t> expected;
};

TEST(JsonHelperParse, UnsignedTexts) {
  // One leading plus and leading zeros are allowed, but a minus is not, even in "-0".
  // 18446744073709551615 is 2^64 - 1 and still fits; one more is refused instead of wrapping to 0.
  // Spaces, hex prefixes, fractions and exponents are refused, and a sign needs a digit after it.
  const UnsignedTextCase cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", kU64Max},
      {"18446744073709551616", kAbsent},
      {"99999999999999999999999", kAbsent},
      {"", kAbsent},
      {"+", kAbsent},
      {"++7", kAbsent},
      {"+-7", kAbsent},
      {"-0", kAbsent},
      {"-1", kAbsent},
      {" 7", kAbsent},
      {"7 ", kAbsent},
      {"7x", kAbsent},
      {"0x1", kAbsent},
      {"-0x1", kAbsent},
      {"1.0", kAbsent},
      {"1e3", kAbsent},
      {"\xd9\xa3", kAbsent},  // ARABIC-INDIC DIGIT THREE: not an ASCII digit
  };
  for (const UnsignedTextCase& c : cases) {
    // The quotes make leading and trailing spaces and the empty text visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(jh::parse_unsigned(c.text), c.expected);
  }
}

struct SignedTextCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

TEST(JsonHelperParse, SignedTexts) {
  // Unlike the unsigned parser, this one accepts "-0" and gives 0. The negative range reaches one
  // further than the positive: 9223372036854775808 is refused with no sign but accepted with a
  // minus, so the sign has to be known before the range is checked. Only one sign may appear,
  // directly before the digits.
  const SignedTextCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", kAbsent},
      {"-9223372036854775809", kAbsent},
      {"", kAbsent},
      {"-", kAbsent},
      {"+", kAbsent},
      {"--1", kAbsent},
      {"-+1", kAbsent},
      {"+-1", kAbsent},
      {" -1", kAbsent},
      {"-1 ", kAbsent},
      {"- 1", kAbsent},
      {"1-", kAbsent},
      {"-0x1", kAbsent},
      {"-1.5", kAbsent},
  };
  for (const SignedTextCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(jh::parse_signed(c.text), c.expected);
  }
}

struct FloatTextCase {
  const char* text;
  std::optional<double> expected;  // NaN here means "any NaN"
};

TEST(JsonHelperParse, FloatTexts) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Digits may be missing on one side of the point, as in ".5" and "5.", but not on both. An
  // exponent needs digits before and after the 'e'. The words inf, infinity and nan are taken in
  // any letter case with an optional sign, but only whole: "infin" and "nana" are refused. "1e400"
  // is beyond the largest double, about 1.8e308, and is absent rather than infinite.
  const FloatTextCase cases[] = {
      {"0", 0.0},
      {"42", 42.0},
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-1", 0.25},
      {".5e1", 5.0},
      {"0.1", 0.1},
      {"inf", inf},
      {"+INF", inf},
      {"-Infinity", -inf},
      {"iNfInItY", inf},
      {"nan", nan},
      {"-NaN", nan},
      {"", kAbsent},
      {".", kAbsent},
      {"-", kAbsent},
      {"+.", kAbsent},
      {"e5", kAbsent},
      {".e5", kAbsent},
      {"1e", kAbsent},
      {"1e+", kAbsent},
      {"1.5.2", kAbsent},
      {"1..5", kAbsent},
      {"--1", kAbsent},
      {"+-1", kAbsent},
      {" 1", kAbsent},
      {"1 ", kAbsent},
      {"1.5x", kAbsent},
      {"1,5", kAbsent},
      {"0x1p3", kAbsent},
      {"0x10", kAbsent},
      {"in", kAbsent},
      {"infin", kAbsent},
      {"infinityy", kAbsent},
      {"nan(1)", kAbsent},
      {"nana", kAbsent},
      {"1e400", kAbsent},  // does not fit a double
  };
  for (const FloatTextCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const auto got = jh::parse_float(c.text);
    // NaN compares unequal even to itself, so an equality check would fail on a right answer.
    // These rows only ask for some NaN, whatever its sign.
    if (c.expected && std::isnan(*c.expected)) {
      EXPECT_TRUE(got.has_value() && std::isnan(*got));
    } else {
      // Compares the optionals as a whole, so this one check covers refused texts, finite values
      // and infinities. The values are compared exactly, without a tolerance.
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(JsonHelperParse, NegativeZeroKeepsItsSign) {
  const auto zero = jh::parse_float("-0.0");
  ASSERT_TRUE(zero.has_value());
  // -0.0 == 0.0 is true, so a comparison could not notice a lost sign; only the sign bit shows it.
  EXPECT_TRUE(std::signbit(*zero));
}

}  // namespace
