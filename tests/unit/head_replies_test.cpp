// What the head's replies and reports decode to, and the emulator's encoders giving the
// same frames back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/head_replies.h"

namespace bk {
namespace {

using Form = HardwareStatus::Form;

// Both the "status" broadcast and the "simstatus" reply read the battery from here, so a
// row that tells the 16-bit short form from its low byte keeps the two readings equal.
TEST(HardwareStatusReply, DecodesEveryForm) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<HardwareStatus> expected;
  };
  // The length picks the form. Four bytes carry the battery low byte first, so 90 01 is 0x0190, or
  // 400. Three or five bytes match neither known form, and only byte 2 is read: 0x2A is 42 and
  // 0x2B is 43, with the further bytes of the longer one ignored. A frame that ends before byte 2,
  // or has another code, gives nothing.
  const std::vector<Case> cases = {
      {"full form", {0x07, 0xCC, 0x50, 0x01, 0x02, 0x03, 0x04},
       HardwareStatus{Form::Full, 80, 1, 2, 3, 4}},
      {"short form, battery above 255", {0x04, 0xCC, 0x90, 0x01}, HardwareStatus{Form::Battery, 0x0190}},
      {"short form, high byte first would give 0x9001", {0x04, 0xCC, 0x01, 0x90},
       HardwareStatus{Form::Battery, 0x9001}},
      {"short form, small battery", {0x04, 0xCC, 0x50, 0x00}, HardwareStatus{Form::Battery, 80}},
      {"three bytes: the battery byte only", {0x03, 0xCC, 0x2A}, HardwareStatus{Form::Other, 42}},
      {"five bytes", {0x05, 0xCC, 0x2B, 0x01, 0x02}, HardwareStatus{Form::Other, 43}},
      {"too short", {0x02, 0xCC}, std::nullopt},
      {"another code", {0x07, 0xCB, 0x50, 0x01, 0x02, 0x03, 0x04}, std::nullopt},
      {"error reply", {0x03, 0xFF, 0x10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_hardware_status(c.frame), c.expected);
  }
}

TEST(HardwareStatusReply, EncodedFormsDecodeToThemselves) {
  for (const HardwareStatus& status :
       {HardwareStatus{Form::Full, 80, 1, 2, 3, 4}, HardwareStatus{Form::Battery, 0x1234}}) {
    const Bytes frame = encode_hardware_status(status);
    EXPECT_EQ(frame[0], frame.size());
    EXPECT_EQ(decode_hardware_status(frame), status);
  }
  // Literal bytes are needed as well: a round trip alone would still pass if encoder and decoder
  // shared the same mistake.
  EXPECT_EQ(encode_hardware_status({Form::Full, 80, 1, 2, 3, 4}),
            (Bytes{0x07, 0xCC, 0x50, 0x01, 0x02, 0x03, 0x04}));
}

TEST(ConnectionAnswer, AddressOnlyWhenOnWifi) {
  struct Case {
    Bytes frame;
    std::optional<std::string> address;
  };
  // An address needs the code, the flag and the full seven bytes together. Each refused row breaks
  // that in its own way, and 255 shows that the parts are printed as unsigned numbers.
  const std::vector<Case> cases = {
      {{0x07, 0xCF, 0x01, 10, 0, 0, 7}, "10.0.0.7"},
      {{0x07, 0xCF, 0x01, 192, 168, 200, 255}, "192.168.200.255"},
      {{0x03, 0xCF, 0x00}, std::nullopt},              // not on WiFi
      {{0x07, 0xCF, 0x00, 10, 0, 0, 7}, std::nullopt},  // flag clear
      {{0x06, 0xCF, 0x01, 10, 0, 0}, std::nullopt},     // address cut short
      {{0x07, 0xCC, 0x01, 10, 0, 0, 7}, std::nullopt},  // another code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame));
    EXPECT_EQ(decode_wifi_address(c.frame), c.address);
  }
  EXPECT_EQ(decode_wifi_address(encode_connection_answer(std::array<std::uint8_t, 4>{10, 1, 2, 3})),
            "10.1.2.3");
  EXPECT_EQ(encode_connection_answer(std::nullopt), (Bytes{0x03, 0xCF, 0x00}));
}

// From byte 2 on each byte holds its own index, so a decoded value names the offset it was read
// from: a firmware of 10 came from byte 10. The size must be between 2 and 255 to keep the length
// byte true.
Bytes status_frame(std::size_t n) {
  Bytes f(n, 0);
  f[0] = static_cast<std::uint8_t>(n);
  f[1] = 0x44;
  for (std::size_t i = 2; i < n; ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

TEST(StatusData, IdentificationFormsAndTheStatusBlock) {
  for (const std::size_t n : {13u, 14u, 122u}) {
    SCOPED_TRACE(n);
    const auto data = decode_status_data(status_frame(n));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->form, StatusData::Form::Identification);
    EXPECT_EQ(data->firmware, 10);
    EXPECT_EQ(data->bootloader, 11);
    EXPECT_EQ(data->head_type, 12);
    EXPECT_EQ(data->status_flags, 3);
    // The 13-byte v4 form has no unit type byte.
    EXPECT_EQ(data->unit_type, n == 13 ? std::nullopt : std::optional<std::uint8_t>(13));
  }
  // Firmware comes from bytes 2 and 3, low byte first, giving 0x0302. The block is bytes 6 to 69,
  // which makes 64, and the acoustic release byte at 34 lies inside it.
  const auto block = decode_status_data(status_frame(70));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->form, StatusData::Form::StatusBlock);
  EXPECT_EQ(block->firmware, 0x0302);  // little-endian 16-bit
  EXPECT_EQ(block->bootloader, 4);
  EXPECT_EQ(block->unit_type, 5);
  EXPECT_EQ(block->acoustic_release, 34);
  ASSERT_EQ(block->block.size(), 64u);
  EXPECT_EQ(block->block.front(), 6);
  EXPECT_EQ(block->block.back(), 69);
  // Lengths next to the accepted ones are refused, so the forms are matched by exact size and not
  // by a minimum.
  for (const std::size_t n : {2u, 12u, 15u, 69u}) {
    EXPECT_FALSE(decode_status_data(status_frame(n))) << n;
  }
}

TEST(FlashAndImagerReplies, FieldsInPlace) {
  // After the two leading bytes come three values, low byte first: 00 D0 is 0xD000, 80 D0 is
  // 0xD080 and 62 01 is 0x0162. The ninth byte stands alone, and without it the reply is refused.
  const auto info = decode_flash_file_info(Bytes{0x09, 0x60, 0x00, 0xD0, 0x80, 0xD0, 0x62, 0x01, 0x80});
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (FlashFileInfo{0xD000, 0xD080, 0x0162, 0x80}));
  EXPECT_FALSE(decode_flash_file_info(Bytes{0x08, 0x60, 0x00, 0xD0, 0x80, 0xD0, 0x62, 0x01}));

  // Three leading bytes and two records of eight make 19. Bit 0 of byte 2 stands for imager 1 and
  // bit 1 for imager 2, so 0x02 leaves the first record empty even though bytes 3 to 10 are
  // filled, and the second is bytes 11 to 18.
  Bytes imagers(19, 0);
  imagers[0] = 19;
  imagers[1] = 0x77;
  imagers[2] = 0x02;  // imager 2 only
  for (std::size_t i = 3; i < 19; ++i) imagers[i] = static_cast<std::uint8_t>(i);
  const auto decoded = decode_imager_info(imagers);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->records[0].empty());
  EXPECT_EQ(decoded->records[1], (Bytes{11, 12, 13, 14, 15, 16, 17, 18}));
  // Now 18 bytes remain while the first byte still says 19, and the reply is refused.
  imagers.pop_back();
  EXPECT_FALSE(decode_imager_info(imagers));

  EXPECT_EQ(decode_acoustic_peak(Bytes{0x03, 0xBB, 0x40}), 0x40);
  EXPECT_FALSE(decode_acoustic_peak(Bytes{0x02, 0xBB}));
}

}  // namespace
}  // namespace bk
