// Which USB devices count as heads, and the request text the agent gets for them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simstate_request.h"
#include "usb_ids.h"

namespace bk::shell {
namespace {

struct IdCase {
  const char* vendor;
  const char* product;
  std::optional<std::string> vid_pid;
};

class UsbIdReading : public ::testing::TestWithParam<IdCase> {};

TEST_P(UsbIdReading, FormatsAsFourLowerCaseDigits) {
  const IdCase& c = GetParam();
  EXPECT_EQ(vid_pid_from(std::string_view(c.vendor), std::string_view(c.product)), c.vid_pid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UsbIdReading,
    ::testing::Values(IdCase{"0403", "d8b2", "0403:d8b2"},
                      // Ids udev prints in capitals still read as the device's numbers.
                      IdCase{"0403", "D8B2", "0403:d8b2"}, IdCase{"10C4", "EA60", "10c4:ea60"},
                      // Sysattr files end in a line feed; unpadded ids get their zeros.
                      IdCase{"1a86\n", "7523\n", "1a86:7523"}, IdCase{"403", "d8b2", "0403:d8b2"},
                      IdCase{"0", "1", "0000:0001"},
                      IdCase{"", "d8b2", std::nullopt}, IdCase{"0403", "d8b2x", std::nullopt},
                      IdCase{"0x403", "d8b2", std::nullopt}, IdCase{"10403", "d8b2", std::nullopt},
                      IdCase{"-403", "d8b2", std::nullopt}, IdCase{"04 03", "d8b2", std::nullopt}));

TEST(UsbIdReading, MissingIdGivesNone) {
  EXPECT_EQ(vid_pid_from(std::nullopt, std::string_view("d8b2")), std::nullopt);
  EXPECT_EQ(vid_pid_from(std::string_view("0403"), std::nullopt), std::nullopt);
}

struct HeadCase {
  const char* vid_pid;
  bool head;
};

class HeadClassification : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadClassification, ComparesExactly) {
  EXPECT_EQ(is_head_vid_pid(GetParam().vid_pid), GetParam().head) << GetParam().vid_pid;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, HeadClassification,
    ::testing::Values(HeadCase{"0403:d8b2", true}, HeadCase{"10c4:ea60", true},
                      HeadCase{"1a86:7523", true},
                      // Another FTDI product, a keyboard, the ids swapped.
                      HeadCase{"0403:6001", false}, HeadCase{"046d:c31c", false},
                      HeadCase{"d8b2:0403", false},
                      // Only the formatted text counts: capitals or missing zeros do not.
                      HeadCase{"0403:D8B2", false}, HeadCase{"10C4:EA60", false},
                      HeadCase{"403:d8b2", false}, HeadCase{"0403:d8b2 ", false},
                      HeadCase{"", false}));

TEST(SimstateRequest, CarriesStateAndFlag) {
  for (const bool connected : {true, false}) {
    const auto request = nlohmann::json::parse(simstate_request(connected));
    const nlohmann::json expected = {
        {"cmd", "simstate"}, {"state", connected ? "plugged" : "unplugged"}, {"connected", connected}};
    EXPECT_EQ(request, expected);
  }
}

TEST(SimstateRequest, IsOneCompactLine) {
  EXPECT_EQ(simstate_request(true), R"({"cmd":"simstate","connected":true,"state":"plugged"})");
}

}  // namespace
}  // namespace bk::shell
