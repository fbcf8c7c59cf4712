// Decoding the calibration records heads keep: the main file, the imager files and the
// Tolva calibration block.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "simulator/calibration.h"

namespace {

using bk::Bytes;
using bk::CameraPoint;
using bk::ServoPoint;
using bk::SimulatorCalibration;
using bk::SimulatorImagerCalibration;
using bk::TolvaCalibration;

// Little-endian fields written at given offsets of a zero-filled buffer.
struct Image {
  Bytes bytes;
  explicit Image(std::size_t size) : bytes(size, 0) {}
  // at() throws for an offset outside the buffer, so a wrong offset in a test fails instead of
  // writing elsewhere. Each writer returns the image so that calls can be chained.
  Image& u8(std::size_t at, std::uint8_t v) {
    bytes.at(at) = v;
    return *this;
  }
  // Low byte first: 0x0149 is stored as 49 01.
  Image& u16(std::size_t at, std::uint16_t v) {
    u8(at, v & 0xFF);
    return u8(at + 1, v >> 8);
  }
  // The cast keeps the two's complement bits: -11 becomes 0xFFF5 and is stored as F5 FF.
  Image& i16(std::size_t at, std::int16_t v) { return u16(at, static_cast<std::uint16_t>(v)); }
  // Low half first, so 0x11223344 is stored as 44 33 22 11.
  Image& u32(std::size_t at, std::uint32_t v) {
    u16(at, v & 0xFFFF);
    return u16(at + 2, v >> 16);
  }
  // Stores the float's own bit pattern: 1.5f is 0x3FC00000, written as 00 00 C0 3F.
  Image& f32(std::size_t at, float v) { return u32(at, std::bit_cast<std::uint32_t>(v)); }
  Image& servo_point(std::size_t at, float angle, std::uint16_t servo) {
    f32(at, angle);
    return u16(at + 4, servo);
  }
};

// A main file: length field, both heads' counts and the points after the header.
Bytes main_file(std::int16_t length, std::uint16_t n1, std::uint16_t n2,
                std::size_t points_in_data) {
  // The counts n1 and n2 do not set the size; points_in_data does. This lets a test build a file
  // that holds more or fewer points than its header announces.
  Image file(SimulatorCalibration::kHeaderSize + points_in_data * ServoPoint::kSize);
  file.u32(0, SimulatorCalibration::kSignature).i16(4, length).u16(22, n1).u16(24, n2);
  for (std::size_t k = 0; k < points_in_data; ++k) {
    // Points start right after the 74-byte header, six bytes apart, and each has its own values:
    // point 2 lies at offset 86 with angle 2.5 and servo 1002.
    file.servo_point(74 + 6 * k, 0.5f + static_cast<float>(k), static_cast<std::uint16_t>(1000 + k));
  }
  return file.bytes;
}

// A record is valid when the file holds at least the 74 header bytes and the length field lies in
// 1 to 4095. The field is not compared with the real size: 4095 passes in a file of 74 bytes. The
// first case has a good length and fails on its size alone.
TEST(SimulatorCalibrationDecode, ValidityFromSizeAndLengthField) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int16_t length;
    bool valid;
  } cases[] = {
      {"one byte short of the header", 73, 100, false},
      {"length 0", 74, 0, false},
      {"length 1", 74, 1, true},
      {"length 4095", 74, 4095, true},
      {"length 4096", 74, 4096, false},
      {"negative length", 74, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image file(c.size);
    file.i16(4, c.length);
    auto record = SimulatorCalibration::from_data(file.bytes);
    EXPECT_EQ(record.is_valid(), c.valid);
    record.invalidate();
    EXPECT_FALSE(record.is_valid());
  }
}

TEST(SimulatorCalibrationDecode, HeaderFieldsAndBothHeads) {
  Image file(SimulatorCalibration::kHeaderSize);
  // The four floats of head 1 start at 26 and those of head 2 at 50. A slot is thus 24 bytes, 16
  // of floats and 8 of padding. Every field gets a different value, so that a wrong offset or a
  // swapped pair shows up.
  file.u32(0, 0x11223344)
      .i16(4, 98)
      .u8(6, 0x5A)
      .u8(7, 0x03)
      .i16(8, -120)
      .i16(10, 0x0123)
      .u16(22, 0)
      .u16(24, 0)
      .f32(26, 1.5f)
      .f32(30, -2.25f)
      .f32(34, 3.0f)
      .f32(38, 90.5f)
      // Bytes 42-49 are slot padding: a stray value there must not leak into head 2.
      .u32(42, 0xFFFFFFFF)
      .f32(50, -4.0f)
      .f32(54, 5.5f)
      .f32(58, -6.75f)
      .f32(62, 45.0f);
  const auto record = SimulatorCalibration::from_data(file.bytes);
  EXPECT_TRUE(record.valid());
  EXPECT_EQ(record.format, 0x11223344u);
  EXPECT_EQ(record.length, 98);
  EXPECT_EQ(record.acoustic_release, 0x5A);
  EXPECT_EQ(record.servo_type_x, 0x03);
  EXPECT_EQ(record.servo_offset_x[0], -120);
  EXPECT_EQ(record.servo_offset_x[1], 0x0123);
  EXPECT_EQ(record.heads[0], (bk::SimulatorHeadCalibration{1.5f, -2.25f, 3.0f, 90.5f}));
  EXPECT_EQ(record.heads[1], (bk::SimulatorHeadCalibration{-4.0f, 5.5f, -6.75f, 45.0f}));
  EXPECT_TRUE(record.servo_points.empty());
}

// The number of points read is the smaller of n1 + n2 and the whole points present in the data.
// Counts 2 + 3 give 5 points when the data holds 6, but 4 when it holds 4. An invalid record reads
// none, even with data there.
TEST(SimulatorCalibrationDecode, ServoPointsFollowTheCountsAndStopAtTheEnd) {
  struct Case {
    const char* name;
    Bytes file;
    std::size_t expected_points;
  } cases[] = {
      {"counts 2 + 3, data for 6", main_file(100, 2, 3, 6), 5},
      {"counts 2 + 3, data for 4", main_file(100, 2, 3, 4), 4},
      {"partial last point is not read", [] {
         auto f = main_file(100, 2, 2, 3);
         // Adds half of a fourth point. The counts ask for four, so only the check against the end
         // of the data keeps the 0xEE bytes from being read as one.
         f.resize(f.size() + 3, 0xEE);
         return f;
       }(), 3},
      {"invalid record reads no points", main_file(0, 2, 2, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = SimulatorCalibration::from_data(c.file);
    ASSERT_EQ(record.servo_points.size(), c.expected_points);
    // Also proves the order: entry k must carry the values main_file wrote for point k.
    for (std::size_t k = 0; k < c.expected_points; ++k) {
      EXPECT_EQ(record.servo_points[k],
                (ServoPoint{0.5f + static_cast<float>(k), static_cast<std::uint16_t>(1000 + k)}));
    }
  }
}

// An imager file with a distinct value in every header field, two camera points and
// three servo points.
Bytes full_imager_file() {
  // The 90-byte header is followed by the camera count at 90, two camera points of 16 bytes from
  // 92, the servo count at 124 and three servo points of 6 bytes from 126, which makes 144 bytes
  // in all.
  Image file(SimulatorImagerCalibration::kHeaderSize + 2 + 2 * 16 + 2 + 3 * 6);
  file.u32(0, SimulatorImagerCalibration::kSignature)
      .u16(4, 146)
      .f32(6, 1.0f).f32(10, 2.0f).f32(14, 3.0f)
      .f32(18, 4.0f).f32(22, 5.0f).f32(26, 6.0f)
      .f32(30, -1.0f).f32(34, 1.0f)
      .f32(38, 7.0f).f32(42, 8.0f).f32(46, 9.0f)
      .f32(50, 10.0f).f32(54, 11.0f).f32(58, 12.0f)
      .f32(62, 33.5f)
      .i16(66, -11)
      .i16(68, 0x0149)
      .u8(70, 0xA1).u8(71, 0xA2).u8(72, 0xA3).u8(73, 0xA4).u8(74, 0xA5)
      .u8(83, 0x07)
      .i16(84, -300)
      .u16(86, 0xBEEF)
      .u16(88, 3)
      .u16(90, 2);
  // Camera points: a, x, y, b, c.
  file.f32(92, -3.09f).i16(96, -467).i16(98, -24).f32(100, 0.22f).f32(104, -0.01f);
  // The second camera point starts 16 bytes after the first: a float, two 16-bit integers and two
  // more floats.
  file.f32(108, 2.6f).i16(112, 471).i16(114, 281).f32(116, -0.5f).f32(120, 0.14f);
  file.u16(124, 3);
  file.servo_point(126, -0.7f, 4880).servo_point(132, 0.5f, 8000).servo_point(138, 1.7f, 12721);
  return file.bytes;
}

TEST(ImagerCalibrationDecode, FullFile) {
  const auto record = bk::decode_imager_calibration(full_imager_file());
  // ASSERT rather than EXPECT, since the lines below dereference the optional.
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->signature, SimulatorImagerCalibration::kSignature);
  EXPECT_EQ(record->length, 146);
  EXPECT_TRUE(record->is_valid());
  // Exact float comparison is right here: the bits written by f32 are read back without
  // arithmetic.
  EXPECT_EQ(record->laser_offset, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(record->camera_offset, (std::array<float, 3>{4.0f, 5.0f, 6.0f}));
  EXPECT_EQ(record->laser_align, (std::array<float, 2>{-1.0f, 1.0f}));
  EXPECT_EQ(record->camera_axis, (std::array<float, 3>{7.0f, 8.0f, 9.0f}));
  EXPECT_EQ(record->camera_right, (std::array<float, 3>{10.0f, 11.0f, 12.0f}));
  EXPECT_EQ(record->servo_range_y, 33.5f);
  EXPECT_EQ(record->gain, -11);
  EXPECT_EQ(record->exposure, 0x0149);
  EXPECT_EQ(record->gain_flags, 0xA1);
  EXPECT_EQ(record->colour_gain_red, 0xA2);
  EXPECT_EQ(record->colour_gain_green, 0xA3);
  EXPECT_EQ(record->reserved_73, 0xA4);
  EXPECT_EQ(record->colour_gain_blue, 0xA5);
  EXPECT_EQ(record->servo_type_y, 0x07);
  EXPECT_EQ(record->servo_offset_y, -300);
  EXPECT_EQ(record->reserved_86, 0xBEEF);
  EXPECT_EQ(record->num_servo_points, 3);
  EXPECT_EQ(record->num_camera_points, 2);
  EXPECT_EQ(record->camera_points,
            (std::vector<CameraPoint>{{-3.09f, -467, -24, 0.22f, -0.01f},
                                      {2.6f, 471, 281, -0.5f, 0.14f}}));
  EXPECT_EQ(record->servo_points,
            (std::vector<ServoPoint>{{-0.7f, 4880}, {0.5f, 8000}, {1.7f, 12721}}));
}

TEST(ImagerCalibrationDecode, ShortAndCutFiles) {
  // Shorter than the header: an empty record that still sets the usual exposure.
  const Bytes short_file(89, 0x55);
  // The two entry points differ on short input: from_data returns a default record, while
  // decode_imager_calibration returns no value. The 0x55 filling would show up in gain or length
  // if any of it had been decoded.
  const auto empty = SimulatorImagerCalibration::from_data(short_file);
  EXPECT_EQ(empty.exposure, 73);
  EXPECT_EQ(empty.gain, 0);
  EXPECT_EQ(empty.length, 0);
  EXPECT_FALSE(empty.is_valid());
  EXPECT_TRUE(empty.camera_points.empty());
  EXPECT_FALSE(bk::decode_imager_calibration(short_file).has_value());

  struct Case {
    const char* name;
    std::size_t keep;
    std::size_t camera_points;
    std::size_t servo_points;
  } cases[] = {
      {"header only", 90, 0, 0},
      {"inside the second camera point", 92 + 16 + 8, 1, 0},
      {"before the servo count", 124, 2, 0},
      {"inside the third servo point", 126 + 12 + 3, 2, 2},
  };
  // A cut file loses only what lies behind the cut. Keeping 116 bytes leaves one camera point and
  // 8 of the second's 16 bytes, so one is read and the servo list stays empty. Keeping 141 leaves
  // both camera points, two servo points and 3 bytes of the third, which is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = full_imager_file();
    file.resize(c.keep);
    const auto record = bk::decode_imager_calibration(file);
    ASSERT_TRUE(record.has_value());
    // The header is decoded in full however short the lists after it are.
    EXPECT_EQ(record->gain, -11);
    EXPECT_EQ(record->camera_points.size(), c.camera_points);
    EXPECT_EQ(record->servo_points.size(), c.servo_points);
  }
}

// The upper bound is 1023 here, not the 4095 of the main file. The field is unsigned, so 0xFFFF
// fails as too large and not as negative.
TEST(ImagerCalibrationDecode, ValidLengths) {
  struct Case {
    std::uint16_t length;
    bool valid;
  } cases[] = {{0, false}, {1, true}, {1023, true}, {1024, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto file = full_imager_file();
    // Patches the length field at offset 4, low byte first: 1023 becomes FF 03.
    file[4] = c.length & 0xFF;
    file[5] = c.length >> 8;
    EXPECT_EQ(bk::decode_imager_calibration(file)->is_valid(), c.valid);
  }
}

TEST(SimulatorCalibrationDefault, V5Defaults) {
  const auto cal = SimulatorCalibration::v5_simulator();
  EXPECT_TRUE(cal.is_valid());
  const ServoPoint low{-1.3f, 4330}, high{1.65f, 13140};
  // The points of both heads share one list, head 1 first; the counts of two each tell where head
  // 2 begins.
  EXPECT_EQ(cal.servo_points, (std::vector<ServoPoint>{low, high, low, high}));
  EXPECT_EQ(cal.num_servo_points, (std::array<std::uint16_t, 2>{2, 2}));
  EXPECT_EQ(cal.heads[0], bk::SimulatorHeadCalibration{});
  EXPECT_EQ(cal.heads[1], bk::SimulatorHeadCalibration{});
  ASSERT_EQ(cal.imagers.size(), 2u);
  for (const auto& imager : cal.imagers) {
    EXPECT_EQ(imager.gain, 11);
    EXPECT_EQ(imager.exposure, 73);
    EXPECT_TRUE(imager.is_valid());
    EXPECT_EQ(imager.servo_points, (std::vector<ServoPoint>{{-0.7f, 4880}, {1.7f, 12721}}));
    EXPECT_EQ(imager.num_servo_points, 2);
    // The size must be checked before the entries at 2 and 7 are indexed.
    ASSERT_EQ(imager.camera_points.size(), 8u);
    EXPECT_EQ(imager.camera_points[2], (CameraPoint{-1.85f, -96, -324, 0.047f, -0.157f}));
    EXPECT_EQ(imager.camera_points[7], (CameraPoint{2.6f, -471, 281, 0.22f, 0.14f}));
  }
}

// Head type 0x01 takes one imager file and 0x11 takes two, but without the file for imager 1 the
// second is not used either. Unit type 4 keeps an invalid main record as it is. Unit types 5 and 6
// replace one with the V5 defaults, which also changes the head type to 0x33 and ignores any
// imager files.
TEST(SimulatorCalibrationApply, ImagersByHeadTypeAndV5Fallback) {
  const Bytes valid_main = main_file(100, 1, 1, 2);
  const Bytes invalid_main = main_file(0, 1, 1, 2);
  const Bytes imager = full_imager_file();
  const Bytes none;
  struct Case {
    const char* name;
    // The references avoid copying the files. The temporary Bytes(20) in the last case lives as
    // long as the table, because brace initialisation of an aggregate binds it directly to the
    // member.
    const Bytes& flash;
    const Bytes& imager1;
    const Bytes& imager2;
    std::uint8_t unit_type;
    std::uint8_t head_type;
    bool valid;
    std::size_t imagers;
    std::uint8_t head_type_after;
    bool is_default;
  } cases[] = {
      {"one-head v4", valid_main, imager, imager, 4, 0x01, true, 1, 0x01, false},
      {"two-head v4", valid_main, imager, imager, 4, 0x11, true, 2, 0x11, false},
      {"two-head v4, no imager 1 file", valid_main, none, imager, 4, 0x11, true, 0, 0x11, false},
      {"v4 keeps an invalid record", invalid_main, imager, none, 4, 0x01, false, 1, 0x01, false},
      {"v5 with its own record", valid_main, imager, none, 5, 0x01, true, 1, 0x01, false},
      {"v5 unit 5 without one", invalid_main, imager, imager, 5, 0x11, true, 2, 0x33, true},
      {"v5 unit 6 with a short file", Bytes(20), none, none, 6, 0x01, true, 2, 0x33, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto applied =
        bk::apply_calibration("BK:1", c.flash, c.imager1, c.imager2, c.unit_type, c.head_type);
    EXPECT_EQ(applied.calibration.valid(), c.valid);
    EXPECT_EQ(applied.calibration.imagers.size(), c.imagers);
    EXPECT_EQ(applied.head_type, c.head_type_after);
    // The defaults bring four points, valid_main has 1 + 1 = 2, and an invalid record that is kept
    // has none.
    EXPECT_EQ(applied.calibration.servo_points.size(), c.is_default ? 4u : (c.valid ? 2u : 0u));
    if (!applied.calibration.imagers.empty()) {
      // The sign of the gain tells the source: -11 comes from the imager file, 11 from the
      // defaults.
      EXPECT_EQ(applied.calibration.imagers[0].gain, c.is_default ? 11 : -11);
    }
  }
}

// A 64-byte Tolva block with signature, add/ppd values and laser/offset values.
Bytes tolva_block(const char* signature) {
  Image block(TolvaCalibration::kBlockSize);
  // Copies four bytes by index and not as a C string, so that a signature may contain a zero byte.
  // The argument must have at least four bytes.
  for (int i = 0; i < 4; ++i) block.u8(i, static_cast<std::uint8_t>(signature[i]));
  block.i16(20, -5).i16(22, 6).i16(24, 700).i16(26, 701);
  block.i16(32, -1000).i16(34, 1001).i16(36, -2).i16(38, 3);
  return block.bytes;
}

TEST(TolvaCalibration, FromStatusDataAndJson) {
  // Decoding does not insist on the checksum: the bytes of this block add up to 2165, which is 117
  // modulo 256 and not 0, and the block is still accepted.
  const auto t = TolvaCalibration::from_status_data(tolva_block("TC01"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->to_json(), (bk::json{{"signature", "TC01"},
                                    {"calibrated", true},
                                    {"add_x", -5},
                                    {"add_y", 6},
                                    {"ppd_h", 700},
                                    {"ppd_v", 701},
                                    {"laser_x", -1000},
                                    {"laser_y", 1001},
                                    {"offset_x", -2},
                                    {"offset_y", 3}}));
  const auto block = tolva_block("TC01");
  // With both ends given, std::equal also compares the lengths, so raw must hold exactly the
  // block.
  EXPECT_TRUE(std::equal(t->raw.begin(), t->raw.end(), block.begin(), block.end()));
}

// One byte that is not printable empties the whole signature, not just that character, and
// calibrated follows from it. The block itself is still decoded.
TEST(TolvaCalibration, SignatureMustBeText) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* signature;
  } cases[] = {
      {"printable", "AB9z", "AB9z"},
      {"with a zero byte", "AB\0z", ""},
      {"erased", "\xFF\xFF\xFF\xFF", ""},
      {"control character", "AB\nz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = TolvaCalibration::from_status_data(tolva_block(c.bytes));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->signature, c.signature);
    EXPECT_EQ(t->calibrated, std::string(c.signature).size() == 4);
  }
}

TEST(TolvaCalibration, SizesEachDecoderNeeds) {
  EXPECT_FALSE(TolvaCalibration::from_data(Bytes(27)).has_value());
  const Bytes block = tolva_block("TC01");
  // 28 bytes is the smallest block from_data takes, just enough for ppd_v in bytes 26 and 27.
  // from_status_data is stricter and refuses both 63 and 65 bytes.
  const auto from28 = TolvaCalibration::from_data(std::span(block).first(28));
  ASSERT_TRUE(from28.has_value());
  EXPECT_EQ(from28->ppd_v, 701);
  EXPECT_EQ(from28->laser_x, 0);  // bytes 32-39 are not in a 28-byte block
  EXPECT_FALSE(TolvaCalibration::from_status_data(Bytes(63)).has_value());
  EXPECT_FALSE(TolvaCalibration::from_status_data(Bytes(65)).has_value());
  EXPECT_FALSE(TolvaCalibration::from_eeprom(Bytes(7)).has_value());
}

// The EEPROM part holds only the laser and offset values, in its first eight bytes. Signature and
// ppd values have to come from the base record.
TEST(TolvaCalibration, FromEepromKeepsWhatTheBaseKnows) {
  const auto base = TolvaCalibration::from_status_data(tolva_block("TC01"));
  ASSERT_TRUE(base.has_value());
  Image eeprom(32);
  eeprom.i16(0, 11).i16(2, -12).i16(4, 13).i16(6, -14).u8(31, 0x77);
  const auto t = TolvaCalibration::from_eeprom(eeprom.bytes, *base);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->signature, "TC01");
  EXPECT_EQ(t->ppd_h, 700);
  EXPECT_EQ(t->laser_x, 11);
  EXPECT_EQ(t->laser_y, -12);
  EXPECT_EQ(t->offset_x, 13);
  EXPECT_EQ(t->offset_y, -14);
  // The EEPROM read at 0x20 is block bytes 32-63.
  EXPECT_EQ(t->raw[32], 11);
  // Byte 31 of the EEPROM lands at 32 + 31 = 63, the checksum position, and is kept as read:
  // from_eeprom does not recompute it.
  EXPECT_EQ(t->raw[63], 0x77);
  EXPECT_EQ(t->raw[0], 'T');
}

TEST(TolvaCalibration, UpdateMergesAndRepairsTheChecksum) {
  struct Case {
    const char* name;
    std::size_t offset;
    Bytes bytes;
  } cases[] = {
      {"last four bytes", 60, {0x11, 0x22, 0x33, 0x44}},
      {"cut at the block end", 62, {0x11, 0x22, 0x33, 0x44}},
      {"inside the block", 20, {0x34, 0x12}},
      {"past the block", 70, {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh record, since update changes the record it is called on.
    auto t = *TolvaCalibration::from_status_data(tolva_block("TC01"));
    // Copied before the call because update writes into raw.
    const auto before = t.raw;
    const Bytes block = t.update(c.offset, c.bytes);
    ASSERT_EQ(block.size(), 64u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), t.raw.begin()));
    // Byte 63 makes the sum of all 64 bytes a multiple of 256. In the case at offset 20, the bytes
    // FB FF (506) give way to 34 12 (70), so the sum falls from 2165 to 1729. That is 193 modulo
    // 256, and byte 63 becomes 63.
    EXPECT_EQ(std::accumulate(block.begin(), block.end(), 0u) % 256, 0u);
    // Stops before byte 63, which holds the checksum even when the update covers it: in the first
    // case the 0x44 meant for it is replaced. At offset 62 only 0x11 survives, and at offset 70 no
    // byte but the checksum may change.
    for (std::size_t i = 0; i < 63; ++i) {
      const bool written = i >= c.offset && i < c.offset + c.bytes.size();
      EXPECT_EQ(block[i], written ? c.bytes[i - c.offset] : before[i]) << "byte " << i;
    }
  }
  // The record follows the merged bytes.
  auto t = *TolvaCalibration::from_status_data(tolva_block("TC01"));
  // The decoded fields must follow the new bytes: 34 12 at offset 20 is add_x, low byte first, so
  // 0x1234.
  t.update(20, Bytes{0x34, 0x12});
  EXPECT_EQ(t.add_x, 0x1234);
}

TEST(CalibrationPrinting, RecordTexts) {
  const SimulatorImagerCalibration imager = [] {
    SimulatorImagerCalibration r;
    r.gain = 11;
    r.exposure = 73;
    r.servo_type_y = 2;
    return r;
  }();
  // Whole floats print without a decimal point, as 2.0f does as "2". The camera point shows only x
  // and y, and the last case takes the fmt route instead of to_string.
  struct Case {
    std::string printed;
    const char* expected;
  } cases[] = {
      {bk::to_string(ServoPoint{-1.3f, 4330}), "Point { angle: -1.3, servo: 4330 }"},
      {bk::to_string(CameraPoint{1.0f, -467, 24, 0.0f, 0.0f}), "Point { x: -467, y: 24 }"},
      {bk::to_string(bk::SimulatorServoOffsets{1, -2, 3, -4}),
       "SimulatorServoOffsets Head1: { x: 1, y: -2 }, Head2: { x: 3, y: -4 }"},
      {bk::to_string(bk::SimulatorHeadCalibration{1.5f, 2.0f, -3.25f, 90.0f}),
       "SimulatorHeadCalibration { x: 1.5, y: 2, z: -3.25 }, servo-range: { x: 90 }"},
      {bk::to_string(imager), "ImagerCalibration { gain: 11, exposure: 73, servo_type_y: 2 }"},
      {fmt::format("{}", ServoPoint{1.65f, 13140}), "Point { angle: 1.65, servo: 13140 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

}  // namespace
