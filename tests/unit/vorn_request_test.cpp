// Which row of the "vorn" command a request takes, and which it is refused by.
#include <gtest/gtest.h>

#include "vorn/vorn_request.h"

namespace bk::vorn::request {
namespace {

struct RowCase {
  const char* params;
  std::size_t row;  // index into VornRequest
};

class VornRequestRows : public testing::TestWithParam<RowCase> {};

// The rows are tried in a fixed order, and the order of members in the request has no say:
// {"close", "connect"} takes Connect although "close" is written first.
TEST_P(VornRequestRows, FirstMemberWithItsTypeDecides) {
  const auto parsed = parse(json::parse(GetParam().params));
  ASSERT_TRUE(parsed.has_value()) << GetParam().params;
  EXPECT_EQ(parsed->index(), GetParam().row) << GetParam().params;
}

template <class Row>
constexpr std::size_t row_of() {
  // The index is worked out from the type, so the table stays right when the alternatives of
  // VornRequest are reordered. It needs Row to be default-constructible and to be an alternative
  // of the variant.
  return VornRequest(Row{}).index();
}

// The type of a value can choose between rows: "acoustic" with a number sets the threshold, with a
// string it is the switch. Booleans are not treated alike: "discover" takes its row even when
// false, while "sleep" does so only when true. "firmware" needs a data: URL; an http one matches
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, VornRequestRows,
    testing::Values(RowCase{R"({"connect":"10.0.0.9"})", row_of<Connect>()},
                    // A member of the wrong type does not match its row; a later one decides.
                    RowCase{R"({"connect":7,"close":"1"})", row_of<Close>()},
                    RowCase{R"({"close":"1","connect":"10.0.0.9"})", row_of<Connect>()},
                    RowCase{R"({"detect":true,"tag":"t"})", row_of<Detect>()},
                    RowCase{R"({"detect":"yes","still":"a"})", row_of<Still>()},
                    RowCase{R"({"camera":{"gain":2}})", row_of<Camera>()},
                    RowCase{R"({"camera":[1],"image":"a"})", row_of<Image>()},
                    RowCase{R"({"angles":"a"})", row_of<Angles>()},
                    RowCase{R"({"acoustic":300})", row_of<AcousticThreshold>()},
                    RowCase{R"({"acoustic":"on"})", row_of<AcousticSwitch>()},
                    RowCase{R"({"quil":{"gm":1}})", row_of<Quil>()},
                    RowCase{R"({"led":{"green":1}})", row_of<Leds>()},
                    RowCase{R"({"discover":false})", row_of<Discover>()},
                    RowCase{R"({"wifiscan":"default"})", row_of<WifiScan>()},
                    RowCase{R"({"wificonnect":"VORN-1"})", row_of<WifiConnect>()},
                    RowCase{R"({"calibration":null})", row_of<Calibration>()},
                    RowCase{R"({"request":"version"})", row_of<DeviceQuery>()},
                    RowCase{R"({"provision":"scan"})", row_of<Provision>()},
                    RowCase{R"({"setvar":"ssid","value":"x"})", row_of<SetVar>()},
                    RowCase{R"({"getvar":"ssid"})", row_of<GetVar>()},
                    RowCase{R"({"erasecalibration":"code"})", row_of<EraseCalibration>()},
                    RowCase{R"({"sleep":true})", row_of<Sleep>()},
                    RowCase{R"({"sleep":false})", row_of<Nothing>()},
                    RowCase{R"({"update":2,"version":"1.4.1"})", row_of<Update>()},
                    RowCase{R"({"firmware":"data:;base64,AA=="})", row_of<Firmware>()},
                    RowCase{R"({"firmware":"http://elsewhere/x.bin"})", row_of<Nothing>()},
                    RowCase{R"({})", row_of<Nothing>()}));

TEST(VornRequestValues, WhatTheRowsCarry) {
  // The names clients use differ from the device's commands: "version" is sent as "status", and
  // "simstatus" as "hwstat".
  EXPECT_EQ(std::get<DeviceQuery>(*parse(json{{"request", "version"}})).command, "status");
  EXPECT_EQ(std::get<DeviceQuery>(*parse(json{{"request", "simstatus"}})).command, "hwstat");
  EXPECT_TRUE(std::get<AcousticSwitch>(*parse(json{{"acoustic", "on"}})).on);
  // A string other than "on" is not refused but read as off.
  EXPECT_FALSE(std::get<AcousticSwitch>(*parse(json{{"acoustic", "loud"}})).on);
  // The tag is optional and stays empty when the request has none.
  EXPECT_EQ(std::get<Detect>(*parse(json{{"detect", false}})).tag, "");
  const auto update = std::get<Update>(*parse(json{{"update", -3}, {"version", "2.0"}}));
  EXPECT_EQ(update.value, -3);
  EXPECT_EQ(update.version, "2.0");
}

// These requests do match a row by their first member, apart from the bare array, and are then
// refused for their value or for a companion member.
struct RefusedCase {
  const char* params;
  RequestError error;
};

class VornRequestRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(VornRequestRefused, WithTheReasonTheClientIsTold) {
  const auto parsed = parse(json::parse(GetParam().params));
  // Has to be an ASSERT, because error() below may be read only when there is no value.
  ASSERT_FALSE(parsed.has_value()) << GetParam().params;
  EXPECT_EQ(parsed.error(), GetParam().error) << GetParam().params;
}

// Missing covers a companion member that is absent or of the wrong type, as with "value":3.
// Invalid is for a value of the right kind but out of range: 2.5 is a number, yet the threshold
// must be a whole one. In the version any ".." is refused, so "1..2" fails although it has no
// separator, while "1.4.1" passes in the table above. The JSON escapes decode to one backslash and
// to a NUL character.
INSTANTIATE_TEST_SUITE_P(
    Refused, VornRequestRefused,
    testing::Values(RefusedCase{R"({"request":"reboot"})", RequestError::Invalid},
                    RefusedCase{R"({"acoustic":-5})", RequestError::Invalid},
                    RefusedCase{R"({"acoustic":2.5})", RequestError::Invalid},
                    RefusedCase{R"({"setvar":"ssid"})", RequestError::Missing},
                    RefusedCase{R"({"setvar":"ssid","value":3})", RequestError::Missing},
                    RefusedCase{R"({"update":1})", RequestError::Missing},
                    RefusedCase{R"({"update":1.5,"version":"1"})", RequestError::Invalid},
                    // The version names a file under firmware/vorn/ and must stay there.
                    RefusedCase{R"({"update":1,"version":"../../secret"})", RequestError::Invalid},
                    RefusedCase{R"({"update":1,"version":"a/b"})", RequestError::Invalid},
                    RefusedCase{R"({"update":1,"version":"a\\b"})", RequestError::Invalid},
                    RefusedCase{R"({"update":1,"version":"1..2"})", RequestError::Invalid},
                    RefusedCase{R"({"update":1,"version":"a\u0000b"})", RequestError::Invalid},
                    RefusedCase{R"([1,2])", RequestError::Invalid}));

}  // namespace
}  // namespace bk::vorn::request
