// "simwrite" and "simreset" end to end: what reaches an emulated head, what it then
// holds, and how each refusal is answered.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "head_dump.h"
#include "heads_fixture.h"

namespace bk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class WriteAndReset : public Heads {
 protected:
  bool received(HeadEmulator& head, const std::string& frame) {
    const auto frames = head.received();
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  }

  static std::string msg_of(const std::optional<json>& answer) {
    return answer ? answer->value("msg", "") : std::string("(no answer)");
  }
};

TEST_F(WriteAndReset, SimwriteStoresWhatItIsGivenAndRefusesWhatItCannotPlace) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const Bytes eeprom_before = dump(head, "eeprom", 0, 64);

  struct Case {
    const char* label;
    json params;
    std::optional<std::string> refusal;  // none: no answer
  };
  const std::vector<Case> cases = {
      {"EEPROM bytes", {{"addr", 40}, {"data", {1, 2, 3}}}, std::nullopt},
      {"flash bytes", {{"addr", 0xE000}, {"flash", {9, 8, 7, 6}}}, std::nullopt},
      {"no address", {{"data", {5}}}, "missing parameters"},
      {"an address and nothing to write", {{"addr", 41}}, "missing parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json command = c.params;
    command["cmd"] = "simwrite";
    command["sim"] = serial;
    const auto answer = answer_of(client(), command);
    if (!c.refusal) {
      EXPECT_FALSE(answer.has_value()) << *answer;
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["response"], "agenterror");
    EXPECT_EQ(msg_of(answer), *c.refusal);
  }
  EXPECT_TRUE(received(head, "07 89 28 00 01 02 03"));
  EXPECT_TRUE(received(head, "08 80 00 E0 09 08 07 06"));
  Bytes expected = eeprom_before;
  expected[40] = 1;
  expected[41] = 2;
  expected[42] = 3;
  EXPECT_EQ(dump(head, "eeprom", 0, 64), expected) << "the refused writes must store nothing";
  EXPECT_EQ(dump(head, "flash", 0xE000, 4), (Bytes{9, 8, 7, 6}));

  // A write the head refuses is logged; the head keeps what it had.
  ASSERT_TRUE(head.control("fail 89"));
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simwrite"}, {"sim", serial}, {"addr", 40}, {"data", {7}}}).has_value());
  EXPECT_EQ(dump(head, "eeprom", 40, 1), (Bytes{1}));
  EXPECT_NE(agent().log().find("Failed to send simulator write_data"), std::string::npos);
}

TEST_F(WriteAndReset, SimresetRestartsTheHeadWithItsFlags) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  EXPECT_FALSE(answer_of(client(), {{"cmd", "simreset"}, {"sim", serial}}).has_value());
  EXPECT_TRUE(received(head, "03 99 00")) << "no restart into the application";
  EXPECT_FALSE(received(head, "03 99 01"));
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simreset"}, {"sim", serial}, {"flags", 1}}).has_value());
  EXPECT_TRUE(received(head, "03 99 01")) << "no restart into the bootloader";

  const auto unnamed = answer_of(client(), {{"cmd", "simreset"}});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(msg_of(unnamed), "missing parameters") << *unnamed;
  const auto unknown = answer_of(client(), {{"cmd", "simreset"}, {"sim", "BK99"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)["response"], "agenterror");
  EXPECT_NE(unknown->value("reason", "").find("BK99"), std::string::npos) << *unknown;
}

}  // namespace
}  // namespace bk::test
