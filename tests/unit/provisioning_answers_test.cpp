// What the head's WiFi answers give the page: the scan count and one network's details,
// null for anything that does not have the expected shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "process/commands/provisioning_answers.h"

namespace bk::provision {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 38-byte network answer: the name bytes from offset 4 (the rest zero), level, channel.
Bytes network_answer(const Bytes& name, std::uint8_t level, std::uint8_t channel) {
  // Byte 3 and the unused name bytes stay zero. The name may have at most 32 bytes: a longer one
  // would run into the level at 36, and from 35 bytes on past the end of the buffer.
  Bytes answer(38, 0);
  answer[0] = 38;
  answer[1] = 0xCF;
  answer[2] = 2;
  std::copy(name.begin(), name.end(), answer.begin() + 4);
  answer[36] = level;
  answer[37] = channel;
  return answer;
}

// The count is unsigned, so 0xC8 is 200. Three bytes are enough and later ones are ignored. A
// shorter answer gives null, which stays distinct from the 0 of a scan that found nothing.
TEST(ProvisioningAnswers, ScanCountIsTheThirdByte) {
  struct Case {
    const char* name;
    Bytes answer;
    json expected;
  };
  const std::vector<Case> cases = {
      {"count", {0x03, 0xCF, 0x05}, {{"count", 5}}},
      {"longer answer", {0x05, 0xCF, 0xC8, 0x01, 0x02}, {{"count", 200}}},
      {"nothing found", {0x03, 0xCF, 0x00}, {{"count", 0}}},
      {"two bytes", {0x02, 0xCF}, nullptr},
      {"one byte", {0x02}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_count(c.answer), c.expected);
  }
}

// The level is a signed byte: 0xB9 is 185, and 185 - 256 gives -71. The channel is unsigned up to
// 255. A name that is not UTF-8 turns only ssid into null, while a wrong length turns the whole
// entry into null.
TEST(ProvisioningAnswers, NetworkEntryOfThirtyEightBytes) {
  const Bytes club = {'C', 'l', 'u', 'b'};
  // Leaves no zero byte to end the name, so the reader must stop after 32 bytes and not go on into
  // the level.
  Bytes full_name(32, 'x');
  Bytes short_answer = network_answer(club, 0xB9, 6);
  // The first byte still says 38, here and in long_answer, so these cases turn on the real length.
  short_answer.pop_back();
  Bytes long_answer = network_answer(club, 0xB9, 6);
  long_answer.push_back(0);
  struct Case {
    const char* name;
    Bytes answer;
    json expected;
  };
  const std::vector<Case> cases = {
      {"zero-padded name, negative level", network_answer(club, 0xB9, 6),
       {{"ssid", "Club"}, {"rssi", -71}, {"channel", 6}}},
      {"zero bytes inside the name are dropped", network_answer({'A', 0, 'B', 0, 0, 'C'}, 0x00, 1),
       {{"ssid", "ABC"}, {"rssi", 0}, {"channel", 1}}},
      {"name of all 32 bytes", network_answer(full_name, 0x7F, 255),
       {{"ssid", std::string(32, 'x')}, {"rssi", 127}, {"channel", 255}}},
      {"lowest level", network_answer(club, 0x80, 14), {{"ssid", "Club"}, {"rssi", -128}, {"channel", 14}}},
      {"UTF-8 name", network_answer({0xC3, 0xA9, 't', 0xC3, 0xA9}, 0xD0, 11),
       {{"ssid", "\xC3\xA9t\xC3\xA9"}, {"rssi", -48}, {"channel", 11}}},
      {"name that is not UTF-8", network_answer({'N', 0xFF, 'T'}, 0xD0, 11),
       {{"ssid", nullptr}, {"rssi", -48}, {"channel", 11}}},
      {"empty name", network_answer({}, 0xD0, 3), {{"ssid", ""}, {"rssi", -48}, {"channel", 3}}},
      {"37 bytes", short_answer, nullptr},
      {"39 bytes", long_answer, nullptr},
      {"index echo only", {0x04, 0xCF, 0x02, 0x07}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_entry(c.answer), c.expected);
  }
}

}  // namespace
}  // namespace bk::provision
