// Reads of a head's memories end: a read past the EEPROM's or the flash's end is refused
// before any frame, and a read the head does not answer ends with the reason.
#include "head_dump.h"
#include "heads_fixture.h"

namespace bk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ReadCase {
  json params;
  // "eeprom" for data that must match the head's; else the answer's "msg".
  std::string outcome;
  std::string reason_part;
};

class MemoryBounds : public Heads {
 protected:
  std::size_t eeprom_and_flash_reads(HeadEmulator& head) {
    std::size_t reads = 0;
    for (const auto& frame : head.received()) reads += frame.substr(0, 5) == "08 88" || frame.substr(0, 5) == "04 80";
    return reads;
  }

  void check_reads(const std::string& model, const std::vector<ReadCase>& cases) {
    auto& head = add_head(model);
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string serial = only_head();
    connect_head(client(), serial);
    int tag = 0;
    for (const auto& c : cases) {
      json command = c.params;
      command["cmd"] = "simread";
      command["sim"] = serial;
      command["tag"] = ++tag;
      const std::size_t reads_before = eeprom_and_flash_reads(head);
      const auto answer = answer_of(client(), command);
      ASSERT_TRUE(answer.has_value()) << command;
      if (c.outcome == "eeprom") {
        EXPECT_EQ((*answer)["response"], "eeprom") << *answer;
        EXPECT_EQ((*answer)["tag"], tag);
        EXPECT_EQ((*answer)["data"].get<Bytes>(), dump(head, "eeprom", c.params["addr"], c.params["count"])) << command;
        continue;
      }
      EXPECT_EQ((*answer)["msg"], c.outcome) << command;
      EXPECT_NE((*answer).value("reason", "").find(c.reason_part), std::string::npos) << *answer;
      EXPECT_EQ(eeprom_and_flash_reads(head), reads_before) << "a refused read reached the head: " << command;
    }
  }
};

TEST_F(MemoryBounds, ReadsPastTheEndOfAV4HeadAreRefusedBeforeAnyFrame) {
  check_reads("v4", {
      {{{"addr", 0x1F0}, {"count", 32}}, "invalid parameter", "512 bytes"},
      {{{"addr", 512}, {"count", 1}}, "invalid parameter", "pass its end"},
      {{{"addr", 0xFFFFFFF0u}, {"count", 32}}, "invalid parameter", "pass its end"},
      {{{"addr", 0x1F0}, {"count", 16}}, "eeprom", ""},
      {{{"addr", 0xFFC0}, {"flash", true}}, "invalid parameter", "flash ends"},
      {{{"addr", 0x10000}, {"flash", true}}, "invalid parameter", "flash ends"},
  });
}

TEST_F(MemoryBounds, ReadsPastTheEndOfAV5HeadAreRefusedBeforeAnyFrame) {
  check_reads("v5m6", {
      {{{"addr", 0xF8}, {"count", 16}}, "invalid parameter", "256 bytes"},
      {{{"addr", 0xF0}, {"count", 16}}, "eeprom", ""},
  });
}

TEST_F(MemoryBounds, AReadTheHeadDoesNotAnswerEndsWithTheReason) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  for (const char* silenced : {"88", "80"}) {
    ASSERT_TRUE(head.control(std::string("reply ") + silenced + " none"));
  }
  const std::pair<json, std::string> cases[] = {
      {{{"addr", 0}, {"count", 200}}, "no EEPROM data came for address 0x0"},
      {{{"addr", 0xD000}, {"flash", true}}, "did not answer in time"},
  };
  for (const auto& [params, reason_part] : cases) {
    json command = params;
    command["cmd"] = "simread";
    command["sim"] = serial;
    const auto answer = answer_of(client(), command);
    ASSERT_TRUE(answer.has_value()) << command;
    EXPECT_EQ((*answer)["response"], "agenterror") << *answer;
    EXPECT_EQ((*answer)["msg"], "unknown error") << *answer;
    EXPECT_NE((*answer).value("reason", "").find(reason_part), std::string::npos) << *answer;
    EXPECT_NE((*answer).value("reason", "").find(serial), std::string::npos) << *answer;
  }
  // Only the first block was asked for: the read ended at the silence.
  EXPECT_FALSE(head.wait_for_received("08 88 80 00 00 00 48 00", std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace bk::test
