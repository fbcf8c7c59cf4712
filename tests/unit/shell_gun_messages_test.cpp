// The gun adapter's byte stream: splitting notifications into messages, and the number
// texts inside them.
#include <gtest/gtest.h>

#include "gun_hex.h"
#include "gun_lines.h"

namespace bk::shell {
namespace {

// A view of the text's own bytes without a copy; the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Notifications are fed in order to one buffer; messages is everything taken out over the whole
// run, and left is what the buffer still holds at the end.
struct SplitCase {
  const char* label;
  std::vector<std::string> notifications;
  std::vector<GunMessage> messages;
  std::string left;
};

class GunLineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(GunLineSplitting, TakesCompleteMessages) {
  const SplitCase& c = GetParam();
  GunLineBuffer buffer;
  std::vector<GunMessage> messages;
  // The same buffer serves all notifications and is emptied of complete messages after each one,
  // so a message cut in two has to survive a take() that returns nothing for it.
  for (const std::string& notification : c.notifications) {
    buffer.add(bytes_of(notification));
    for (GunMessage& message : buffer.take()) messages.push_back(std::move(message));
  }
  EXPECT_EQ(messages, c.messages) << c.label;
  EXPECT_EQ(buffer.pending(), c.left) << c.label;
}

// A carriage return completes a message, and the byte after it is consumed with it. When the
// carriage return is the last byte so far, the message is delivered at once and a line feed
// arriving later is skipped at the front of the next one, as in "leading line feed". In "AB\rX-1"
// the dashless AB is dropped and X goes as the byte after the carriage return, which leaves "-1"
// and so an empty command word.
INSTANTIATE_TEST_SUITE_P(
    Notifications, GunLineSplitting,
    ::testing::Values(
        SplitCase{"one message", {"V-1A2 quil\r\n"}, {{"V", "1A2 quil"}}, ""},
        SplitCase{"leading line feed", {"\nN-Range 3\r\n"}, {{"N", "Range 3"}}, ""},
        SplitCase{"two in one", {"GM-000100020003\r\nGY-000400050006\r\n"},
                  {{"GM", "000100020003"}, {"GY", "000400050006"}}, ""},
        SplitCase{"split across two", {"CFG-2,1,", "1B58\r\n"}, {{"CFG", "2,1,1B58"}}, ""},
        SplitCase{"carriage return alone at the end", {"A-14\r"}, {{"A", "14"}}, ""},
        SplitCase{"unfinished tail kept", {"AM-258\r\nAW-0,5"}, {{"AM", "258"}}, "AW-0,5"},
        // The payload may hold dashes; the first one ends the command word.
        SplitCase{"dash in payload", {"N-my-gun\r\n"}, {{"N", "my-gun"}}, ""},
        SplitCase{"no dash: dropped", {"hello\r\nV-1\r\n"}, {{"V", "1"}}, ""},
        // The dash after the first carriage return belongs to the next message, whose
        // command word is then empty.
        SplitCase{"dash only after the carriage return", {"AB\rX-1\r\n"}, {{"", "1"}}, ""},
        SplitCase{"carriage return at index 1: dropped", {"V\r\nA-1\r\n"}, {{"A", "1"}}, ""},
        SplitCase{"carriage return at index 0: dropped", {"\r\nA-1\r\n"}, {{"A", "1"}}, ""},
        // The byte after a carriage return is always taken, line feed or not.
        SplitCase{"byte after the carriage return consumed", {"A-1\rXN-2\r\n"}, {{"A", "1"}, {"N", "2"}}, ""},
        SplitCase{"empty command word", {"-5\r\n"}, {{"", "5"}}, ""},
        SplitCase{"line feed then dash", {"\n-5\r\n"}, {{"", "5"}}, ""},
        SplitCase{"nothing complete", {"GY-0001"}, {}, "GY-0001"}));

// The value is optional so that unreadable text can be told from a real 0.
struct HexCase {
  const char* text;
  std::optional<std::int64_t> value;
};

class HexFields : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFields, ParseOnlyWholeHexTexts) {
  EXPECT_EQ(parse_hex(GetParam().text), GetParam().value) << GetParam().text;
}

// 0x1B58 is 4096 + 2816 + 88 = 7000. The whole text must be hex digits: a space, a sign or a 0x
// prefix is refused rather than skipped, and 12G does not give 0x12. Seventeen F digits need 68
// bits, so they overflow the 64-bit result and give nullopt instead of a clipped value.
INSTANTIATE_TEST_SUITE_P(Texts, HexFields,
                         ::testing::Values(HexCase{"1B58", 7000}, HexCase{"1b58", 7000}, HexCase{"0", 0},
                                           HexCase{"1A2", 0x1A2}, HexCase{"", std::nullopt},
                                           HexCase{"12G", std::nullopt}, HexCase{" 12", std::nullopt},
                                           HexCase{"0x12", std::nullopt}, HexCase{"-1", std::nullopt},
                                           HexCase{"FFFFFFFFFFFFFFFFF", std::nullopt}));

// There is no failure value here: eval_hex returns three numbers for any payload in the table.
struct TripleCase {
  const char* payload;
  std::array<std::uint16_t, 3> triple;
};

class HexTriples : public ::testing::TestWithParam<TripleCase> {};

TEST_P(HexTriples, DecodeThreeGroupsOfFour) {
  EXPECT_EQ(eval_hex(GetParam().payload), GetParam().triple) << GetParam().payload;
}

// Groups are cut by position, at characters 0, 4 and 8, before they are read. "0001 0020003"
// therefore splits into "0001", " 002" and "0003", and only the middle one fails. A group missing
// from a short payload gives 0 too, so a caller that must tell short payloads from real zeros has
// to check the length first.
INSTANTIATE_TEST_SUITE_P(Payloads, HexTriples,
                         ::testing::Values(TripleCase{"000100020003", {1, 2, 3}},
                                           TripleCase{"FFFF8000abcd", {65535, 32768, 0xABCD}},
                                           // Characters after the twelfth are ignored.
                                           TripleCase{"00010002000399", {1, 2, 3}},
                                           // A group that is not hex gives 0, the others stand.
                                           TripleCase{"00x100020003", {0, 2, 3}},
                                           TripleCase{"0001 0020003", {1, 0, 3}},
                                           TripleCase{"00010002", {1, 2, 0}}));

}  // namespace
}  // namespace bk::shell
