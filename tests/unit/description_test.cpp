// The head description clients see, its parts, and the shot box of an imager.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/message.h"
#include "simulator/description.h"
#include "log_capture.h"

namespace {

using bk::Bytes;
using bk::HeadCalibrationData;
using bk::HeadIdentity;
using bk::json;
using bk::ServoPoint;
using bk::SimulatorCalibration;
using bk::test::LogCapture;

// Checks the JSON that describes a simulator head, from its parts (usage counters, servo point
// ranges, coordinates, imager members, shot box) up to the whole description with and without a
// calibration record. The helpers build one known head, link and calibration record; a test
// changes a few members, calls the function and compares the result. Tables of named cases cover
// length limits and single bits. Warnings are counted by a LogCapture created before the call. The
// tests share no state, as each builds its own data.
std::set<std::string> keys(const json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

HeadIdentity identity(std::uint8_t head_type) {
  HeadIdentity id;
  id.serial = "BK:00001234";
  id.unit_type = 4;
  id.mcu = 0x67;
  id.head_type = head_type;
  id.firmware = 0x0102;
  return id;
}

// A ready head on an FTDI link with one more link found to it.
bk::HeadLinkStatus linked() {
  bk::HeadLinkStatus link;
  link.state = 4;
  link.connection_type = "Ftdi";
  link.alt_connection_types = std::vector<std::string>{"Usb"};
  return link;
}

std::vector<ServoPoint> points(std::size_t n, std::uint16_t first_servo) {
  std::vector<ServoPoint> out;
  for (std::size_t k = 0; k < n; ++k) {
    // Angles are odd halves (-0.5, 0.5, 1.5), which binary floating point holds exactly, so
    // comparing them as JSON involves no rounding. points(3, 10) gives servos 10, 11 and 12.
    out.push_back({static_cast<float>(k) - 0.5f, static_cast<std::uint16_t>(first_servo + k)});
  }
  return out;
}

// Builds the expected JSON without the function under test. first + count must not exceed the list
// size, because the elements are read without a bounds check.
json points_json(const std::vector<ServoPoint>& list, std::size_t first, std::size_t count) {
  json out = json::array();
  for (std::size_t k = first; k < first + count; ++k) {
    out.push_back({{"angle", list[k].angle}, {"servo", list[k].servo}});
  }
  return out;
}

// A valid main record: head 1 owns 2 points, head 2 the next 3; each imager 2 points.
SimulatorCalibration two_head_calibration() {
  auto cal = SimulatorCalibration::v5_simulator();
  // One flat list serves both heads and is divided by num_servo_points: with counts 2 and 3, head
  // 1 gets servos 100-101 and head 2 gets 102-104. The imager lists start at 200 and 300, so
  // points taken from a wrong list would not compare equal.
  cal.servo_points = points(5, 100);
  cal.num_servo_points = {2, 3};
  cal.acoustic_release = 0x21;
  cal.servo_type_x = 2;
  cal.servo_offset_x = {-7, 9};
  cal.imagers[0].servo_points = points(2, 200);
  cal.imagers[1].servo_points = points(2, 300);
  return cal;
}

TEST(DescriptionUsage, FromEepromImageAndImagerData) {
  Bytes eeprom(512, 0);
  // Three 24-bit counters, low byte first: image bytes 9-11 read as 0x030201 (head 1 x servo),
  // 12-14 as 0x060504 (head 2 x servo) and 15-17 as 0x090807 (targets). Distinct bytes expose a
  // wrong offset or byte order.
  const Bytes counters = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  std::copy(counters.begin(), counters.end(), eeprom.begin() + 9);
  Bytes imager(12, 0);
  imager[5] = 0x10, imager[6] = 0x20, imager[7] = 0x30;  // y servo
  imager[8] = 0x40, imager[9] = 0x50, imager[10] = 0x60;  // laser
  // The laser counter ends at byte 10, yet 11 bytes are not enough: data shorter than 12 bytes
  // counts as absent and both of that imager's counters read 0.
  const Bytes imager_short(imager.begin(), imager.begin() + 11);

  // The image length decides whether there is a usage at all: 32 bytes give none and 33 are
  // enough, although the last counter ends at byte 17. Missing imager data only zeroes that
  // imager's counters.
  struct Case {
    const char* name;
    Bytes eeprom;
    Bytes imager1;
    Bytes imager2;
    std::optional<bk::SimulatorUsage> expected;
  } cases[] = {
      {"no image", {}, imager, imager, std::nullopt},
      {"32-byte image", Bytes(eeprom.begin(), eeprom.begin() + 32), imager, imager, std::nullopt},
      {"33-byte image", Bytes(eeprom.begin(), eeprom.begin() + 33), {}, {},
       bk::SimulatorUsage{0x090807, 0x030201, 0, 0, 0x060504, 0, 0}},
      {"512-byte image, imager 1 data", eeprom, imager, imager_short,
       bk::SimulatorUsage{0x090807, 0x030201, 0x302010, 0x605040, 0x060504, 0, 0}},
      {"512-byte image, imager 2 data", eeprom, imager_short, imager,
       bk::SimulatorUsage{0x090807, 0x030201, 0, 0, 0x060504, 0x302010, 0x605040}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bk::usage_of(c.eeprom, c.imager1, c.imager2), c.expected);
  }
  EXPECT_EQ(bk::SimulatorUsage({1, 2, 3, 4, 5, 6, 7}).to_json(),
            (json{{"target_count", 1},
                  {"head1_x_servo", 2},
                  {"head1_y_servo", 3},
                  {"head1_laser", 4},
                  {"head2_x_servo", 5},
                  {"head2_y_servo", 6},
                  {"head2_laser", 7}}));
}

TEST(DescriptionServoPoints, RangeOrNullWithOneWarning) {
  const auto list = points(3, 10);
  // A range may end exactly at the list's end: first 3 with count 0 gives an empty array. First 2
  // with count 2 ends at 4, past the 3 points, and gives null with a warning. An empty list also
  // gives null, but without a warning.
  struct Case {
    const char* name;
    std::vector<ServoPoint> list;
    std::size_t first;
    std::size_t count;
    json expected;
    const char* warning;
  } cases[] = {
      {"whole list", list, 0, 3, points_json(list, 0, 3), nullptr},
      {"tail", list, 1, 2, points_json(list, 1, 2), nullptr},
      {"no points asked", list, 3, 0, json::array(), nullptr},
      {"one too many", list, 2, 2, nullptr,
       "Too few servo points: end_offset=4, servo_points.len()=3"},
      {"empty list", {}, 0, 2, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(bk::servo_points_json(c.list, c.first, c.count), c.expected);
    // Counting the common prefix also catches a second warning with other numbers; the full text
    // is checked separately below.
    EXPECT_EQ(log.count("Too few servo points"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1u);
    }
  }
}

TEST(DescriptionJson, F32ValuesShortestAndNonFiniteNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Widened to double, 1.2f would print as 1.2000000476837158. The expected text requires the
  // shortest decimal that still names the same float.
  EXPECT_EQ(bk::Message::to_string(bk::xyz_json(1.2f, -0.157f, 3.0f)),
            R"({"x":1.2,"y":-0.157,"z":3.0})");
  EXPECT_EQ(bk::Message::to_string(bk::xyz_json(nan, inf, -inf)),
            R"({"x":null,"y":null,"z":null})");
  EXPECT_EQ(bk::xy_json(nan, 0.1f), (json{{"x", nullptr}, {"y", 0.1}}));
  EXPECT_EQ(bk::Message::to_string(bk::servo_points_json({{-1.3f, 4330}, {nan, 1}}, 0, 2)),
            R"([{"angle":-1.3,"servo":4330},{"angle":null,"servo":1}])");
}

TEST(DescriptionJson, HeadTypeChoosesOneOrTwoServoEntries) {
  struct Case {
    std::uint8_t head_type;
    // Expected size of both servox and servoy. Types with only low bits, such as 0x0F, give one
    // entry; those with bits in the upper half, such as 0x10, give two.
    std::size_t entries;
  } cases[] = {{0x01, 1}, {0x0F, 1}, {0x10, 2}, {0x11, 2}, {0x33, 2}};
  HeadCalibrationData data;
  data.calibration = two_head_calibration();
  const auto& cal = *data.calibration;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.head_type));
    const json d = bk::head_description(identity(c.head_type), linked(), data);
    ASSERT_EQ(d["servox"].size(), c.entries);
    ASSERT_EQ(d["servoy"].size(), c.entries);
    EXPECT_EQ(d["servox"][0], points_json(cal.servo_points, 0, 2));
    EXPECT_EQ(d["servoy"][0], points_json(cal.imagers[0].servo_points, 0, 2));
    if (c.entries == 2) {
      // Head 2's x points begin where head 1's end, at index 2. The y points need no such offset,
      // because each imager has its own list starting at 0.
      EXPECT_EQ(d["servox"][1], points_json(cal.servo_points, 2, 3));
      EXPECT_EQ(d["servoy"][1], points_json(cal.imagers[1].servo_points, 0, 2));
    }
    // Imagers follow the calibration records, not the head type.
    EXPECT_EQ(d["imagers"].size(), 2u);
  }
}

TEST(DescriptionJson, TooFewServoPointsGiveNullAndOneWarning) {
  HeadCalibrationData data;
  data.calibration = two_head_calibration();
  data.calibration->servo_points.resize(4);  // head 2 asks for points 2-4
  LogCapture log;
  const json d = bk::head_description(identity(0x11), linked(), data);
  EXPECT_TRUE(d["servox"][0].is_array());
  EXPECT_TRUE(d["servox"][1].is_null());
  EXPECT_EQ(log.count("Too few servo points: end_offset=5, servo_points.len()=4"), 1u);
  // The bare prefix counted once shows that head 1, whose range ends at 2 of 4 points, logged
  // nothing.
  EXPECT_EQ(log.count("Too few servo points"), 1u);
}

TEST(DescriptionJson, MissingImagerCalibrationGivesNullServoy) {
  HeadCalibrationData data;
  data.calibration = two_head_calibration();
  // Head type 0x11 still calls for two servoy entries, so the missing one is held by a null,
  // whereas the imagers list simply gets shorter.
  data.calibration->imagers.resize(1);
  const json d = bk::head_description(identity(0x11), linked(), data);
  ASSERT_EQ(d["servoy"].size(), 2u);
  EXPECT_TRUE(d["servoy"][0].is_array());
  EXPECT_TRUE(d["servoy"][1].is_null());
  EXPECT_EQ(d["imagers"].size(), 1u);
}

TEST(DescriptionJson, WithoutCalibrationRecord) {
  HeadIdentity id = identity(0xF0);
  id.bootloader.reset();
  HeadCalibrationData data;
  data.acoustic_release = 0x42;
  data.eeprom_image = Bytes(512, 0);  // not reported in this form

  bk::HeadLinkStatus link = linked();
  json d = bk::head_description(id, link, data);
  // The whole key set is compared, so a member added or dropped by accident fails even where no
  // value check mentions it. Calibration members such as valid, servox and usage are absent in
  // this form, not null.
  EXPECT_EQ(keys(d), (std::set<std::string>{
                         "response", "serial", "unit_type", "mcu", "firmware", "bootloader",
                         "connection_type", "usb_vid", "usb_pid", "alt_connection_types",
                         "headtypes", "state", "acoustic_release", "tolva", "tolva_cal",
                         "tolva_serial", "eeprom_serial"}));
  EXPECT_EQ(d["response"], "simulator");
  EXPECT_EQ(d["serial"], "BK:00001234");
  EXPECT_EQ(d["unit_type"], 4);
  EXPECT_EQ(d["mcu"], 0x67);
  EXPECT_EQ(d["firmware"], 0x0102);
  EXPECT_TRUE(d["bootloader"].is_null());
  EXPECT_EQ(d["connection_type"], "Ftdi");
  EXPECT_TRUE(d["usb_vid"].is_null());
  EXPECT_EQ(d["alt_connection_types"], json::array({"Usb"}));
  EXPECT_EQ(d["headtypes"], 0xF0);
  EXPECT_EQ(d["state"], 4);
  EXPECT_EQ(d["acoustic_release"], 0x42);
  EXPECT_EQ(d["tolva"], false);
  EXPECT_TRUE(d["tolva_cal"].is_null());
  EXPECT_TRUE(d["tolva_serial"].is_null());
  EXPECT_TRUE(d["eeprom_serial"].is_null());

  // A Tolva head with its calibration block; a head without a link.
  Bytes block(64, 0);
  block[0] = 'T', block[1] = 'C', block[2] = '0', block[3] = '1';
  data.tolva = bk::TolvaCalibration::from_status_data(block);
  data.tolva_serial = "TL:77";
  data.eeprom_serial = "E123";
  // Clearing the optional link types must leave their members in the description as null.
  link.connection_type.reset();
  link.alt_connection_types.reset();
  d = bk::head_description(id, link, data);
  EXPECT_EQ(d["tolva"], true);
  EXPECT_EQ(d["tolva_cal"], data.tolva->to_json());
  EXPECT_EQ(d["tolva_serial"], "TL:77");
  EXPECT_EQ(d["eeprom_serial"], "E123");
  EXPECT_TRUE(d["connection_type"].is_null());
  EXPECT_TRUE(d["alt_connection_types"].is_null());
}

TEST(DescriptionJson, WithCalibrationRecord) {
  HeadCalibrationData data;
  data.calibration = two_head_calibration();
  data.acoustic_release = 0x42;  // the status byte is not this form's acoustic_release
  data.tolva_serial = "TL:77";    // nor are the Tolva members reported

  json d = bk::head_description(identity(0x11), linked(), data);
  // Identity and link members are the same as without a record. acoustic_release is in both forms
  // but now comes from the record, and the Tolva members and eeprom_serial are left out even when
  // set.
  EXPECT_EQ(keys(d), (std::set<std::string>{
                         "response", "serial", "unit_type", "mcu", "firmware", "bootloader",
                         "connection_type", "usb_vid", "usb_pid", "alt_connection_types",
                         "headtypes", "state", "valid", "hardware", "acoustic_release",
                         "servo_type_x", "servo_offset_x", "servox", "servoy", "servo_offsets",
                         "imagers", "usage", "flash_index"}));
  EXPECT_EQ(d["valid"], true);
  EXPECT_TRUE(d["hardware"].is_null());
  EXPECT_EQ(d["acoustic_release"], 0x21);
  EXPECT_EQ(d["servo_type_x"], 2);
  EXPECT_EQ(d["servo_offset_x"], json::array({-7, 9}));
  // Servo offsets that were never set read as zero pairs, while hardware, usage and flash_index
  // stay null until their data is there.
  EXPECT_EQ(d["servo_offsets"], json::parse("[[0,0],[0,0]]"));
  EXPECT_TRUE(d["usage"].is_null());
  EXPECT_TRUE(d["flash_index"].is_null());

  // An invalidated record is still described in this form, with valid false; it is not treated as
  // missing.
  data.calibration->invalidate();
  data.status_flags = 0x90;
  data.servo_offsets = bk::SimulatorServoOffsets{1, -2, 3, -4};
  data.flash_index = Bytes{0xD0, 0x00, 0xFF};
  data.eeprom_image = Bytes(512, 0);
  // Byte 15 is the low byte of the target counter in bytes 15-17, so the usage below must read 7.
  data.eeprom_image[15] = 7;
  d = bk::head_description(identity(0x11), linked(), data);
  EXPECT_EQ(d["valid"], false);
  EXPECT_EQ(d["hardware"], 0x90);
  EXPECT_EQ(d["servo_offsets"], json::parse("[[1,-2],[3,-4]]"));
  EXPECT_EQ(d["flash_index"], json::array({0xD0, 0x00, 0xFF}));
  EXPECT_EQ(d["usage"]["target_count"], 7);
}

TEST(DescriptionJson, ImagerMembers) {
  auto imager = bk::SimulatorImagerCalibration::v5_simulator();
  imager.laser_offset = {1.1f, -2.5f, 0.0f};
  imager.camera_offset = {4.0f, 5.0f, 6.0f};
  imager.camera_axis = {7.0f, 8.0f, 9.0f};
  imager.camera_right = {10.0f, 11.0f, std::numeric_limits<float>::quiet_NaN()};
  imager.servo_range_y = 33.5f;
  imager.servo_type_y = 3;
  imager.servo_offset_y = -300;
  imager.gain_flags = 0xA1;
  imager.colour_gain_red = 0xA2;
  imager.colour_gain_green = 0xA3;
  imager.colour_gain_blue = 0xA5;
  imager.camera_points.resize(1);
  // The first three values become head_offset and the fourth servo_range_x: the x range belongs to
  // the head, the y range to the imager.
  const bk::SimulatorHeadCalibration head{0.25f, -0.5f, 2.0f, 1.2f};
  const Bytes info[2] = {{}, {}};

  const json j = bk::imager_json(0, imager, head, info);
  // Comparing text rather than values also fixes the number format: 7.0 keeps its decimal, 1.1f is
  // not widened and the NaN becomes null. Exposure, gain and laser_align come from the built-in
  // imager record.
  EXPECT_EQ(bk::Message::to_string(j),
            R"({"camera_axis":{"x":7.0,"y":8.0,"z":9.0},)"
            R"("camera_offset":{"x":4.0,"y":5.0,"z":6.0},)"
            R"("camera_points":[{"angle":-3.09,"cam":{"x":-467,"y":-24},)"
            R"("offset":{"x":0.22,"y":-0.01}}],)"
            R"("camera_right":{"x":10.0,"y":11.0,"z":null},)"
            R"("colour_gain_blue":165,"colour_gain_green":163,"colour_gain_red":162,)"
            R"("exposure":73,"firmware":0,"gain":11,"gain_flags":161,)"
            R"("head_offset":{"x":0.25,"y":-0.5,"z":2.0},)"
            R"("laser_align":{"x":-1.0,"y":1.0},)"
            R"("laser_offset":{"x":1.1,"y":-2.5,"z":0.0},)"
            R"("servo_offset_y":-300,"servo_range_x":1.2,"servo_range_y":33.5,)"
            R"("servo_type_y":3,"valid":true})");

  imager.length = 0;
  EXPECT_EQ(bk::imager_json(0, imager, head, info)["valid"], false);
}

TEST(DescriptionJson, ImagerFirmwareFromInformationRecords) {
  // The two full records differ only in byte 5, the firmware, so the result tells which record was
  // read. short5 ends just before that byte and therefore has no firmware to give.
  const Bytes full1 = {0, 1, 0, 0, 0, 0x15, 0, 0};
  const Bytes full2 = {0, 1, 0, 0, 0, 0x25, 0, 0};
  const Bytes short5 = {0, 1, 0, 0, 0};
  struct Case {
    const char* name;
    std::size_t index;
    Bytes info1;
    Bytes info2;
    int firmware;
  } cases[] = {
      {"imager 1 from its record", 0, full1, full2, 0x15},
      {"imager 2 from its record", 1, full1, full2, 0x25},
      {"imager 1 falls back to imager 2's record", 0, short5, full2, 0x25},
      {"imager 2 never uses imager 1's record", 1, full1, short5, 0},
      {"no records", 0, {}, {}, 0},
  };
  const auto imager = bk::SimulatorImagerCalibration::v5_simulator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes info[2] = {c.info1, c.info2};
    EXPECT_EQ(bk::imager_json(c.index, imager, {}, info)["firmware"], c.firmware);
  }
}

TEST(ShotBox, DecodingByImagerType) {
  // The imager type is byte 1 of the information record; a record too short to hold it is decoded
  // like any type other than 2.
  const Bytes type2 = {0x00, 0x02};
  const Bytes type1 = {0x00, 0x01};
  struct Case {
    const char* name;
    // Byte 0 holds the high bits; the low bytes of maxy, minx, maxx and miny follow in that order.
    // Type 2 has one high bit per value and doubles the result: 0x0F with minx byte 2 gives (256 +
    // 2) * 2 = 516. Other types do not double; they use bits 0-1 for minx, bits 2-3 for maxx and
    // one bit each for the y values. There 0x0E with minx byte 20 gives 2 * 256 + 20 = 532.
    Bytes d;
    Bytes info;
    int minx, maxx, miny, maxy;
  } cases[] = {
      {"type 2, all high bits", {0x0F, 1, 2, 3, 4}, type2, 516, 518, 520, 514},
      {"type 2, no high bits, presence flag", {0x10, 1, 2, 3, 4}, type2, 4, 6, 8, 2},
      {"type 2, minx bit only", {0x01, 0, 0xFF, 0, 0}, type2, 1022, 0, 0, 0},
      {"type 2, maxy bit only", {0x08, 0xFF, 0, 0, 0}, type2, 0, 0, 0, 1022},
      {"other type, x high bits", {0x0E, 10, 20, 30, 40}, type1, 2 * 256 + 20, 3 * 256 + 30, 40, 10},
      {"other type, bit 4 ignored", {0x10, 10, 20, 30, 40}, type1, 20, 30, 40, 10},
      {"other type, y high bits", {0x60, 10, 20, 30, 40}, type1, 20, 30, 256 + 40, 256 + 10},
      {"other type, all bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, type1, 1023, 1023, 511, 511},
      {"type byte missing: other type", {0x0F, 1, 2, 3, 4}, {0x00}, 3 * 256 + 2, 3 * 256 + 3, 4,
       1},
      {"no record: other type", {0x0F, 1, 2, 3, 4}, {}, 3 * 256 + 2, 3 * 256 + 3, 4, 1},
      {"short data reads as zeros", {0x0F, 1}, type2, 512, 512, 512, 514},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short data acts as if padded with zeros: {0x0F, 1} for type 2 gives maxy (256 + 1) * 2 = 514
    // and 512 for the other three. Head and frame pass through unchanged.
    EXPECT_EQ(bk::imager_data_as_json(c.d, 2, 0x1234, c.info),
              (json{{"head", 2},
                    {"frame", 0x1234},
                    {"minx", c.minx},
                    {"maxx", c.maxx},
                    {"miny", c.miny},
                    {"maxy", c.maxy}}));
  }
  // The shot data of an event is 8 bytes; only the first five count.
  const Bytes eight = {0x0F, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bk::imager_data_as_json(eight, 1, 7, type2)["minx"], 516);
}

}  // namespace
