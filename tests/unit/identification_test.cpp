// What a head's answer to the identification request says it is.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "common/head_identification.h"

namespace bk {
namespace {

// Feeds handmade replies to decode_device_query() and decode_bootloader_status() and checks what
// is read from them. Replies are built in layers: reply() puts the length in byte 0 and the code
// in byte 1, and the other helpers fill in later bytes. The checksum has to be added last, since
// it depends on the bytes before it. IdCase pairs a reply with its expected result, and one
// parameterized test runs through the table.
Bytes reply(std::size_t n, std::uint8_t code = 0x44) {
  Bytes r(n, 0);
  r[0] = static_cast<std::uint8_t>(n);
  r[1] = code;
  return r;
}

// Four letters fill bytes 6 to 9 and leave a v5 reply's firmware (byte 10) and model (byte 13)
// untouched. The reply must already be long enough, because nothing is appended.
Bytes with_identity(Bytes r, const std::string& id) {
  std::copy(id.begin(), id.end(), r.begin() + 6);
  return r;
}

// Bytes 6..69 of a 70-byte reply sum to 0 with byte 69 as checksum.
Bytes checksummed(Bytes r) {
  // The letters of BKTL add up to 301, whose low byte is 45, so the checksum is 256 - 45 = 211 and
  // the total of 512 has a zero low byte.
  const auto sum = std::accumulate(r.begin() + 6, r.end() - 1, 0u);
  r[69] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  return r;
}

Bytes v5(std::uint8_t model, std::uint8_t firmware) {
  Bytes r = reply(14);
  r[10] = firmware;
  r[13] = model;
  return r;
}

Bytes long_v5(std::optional<std::uint32_t> id) {
  Bytes r = reply(122);
  r[10] = 9;
  r[13] = 6;
  if (id) {
    for (int i = 0; i < 4; ++i) {
      // Lowest byte first, then the complement: 0xC0FFEE01 gives 01 EE FF C0 followed by FE 11 00
      // 3F. Without an id both fields stay zero, which are not complements of each other, so no id
      // may be reported.
      r[14 + i] = static_cast<std::uint8_t>(*id >> (8 * i));
      r[18 + i] = static_cast<std::uint8_t>(~*id >> (8 * i));
    }
  }
  return r;
}

// An empty optional means that no value may be reported, which differs from 0. The name becomes
// part of the gtest name, so it has to be unique and made of letters, digits and underscores.
struct IdCase {
  const char* name;
  Bytes reply;
  std::uint8_t kind;
  std::optional<std::uint8_t> model;
  std::optional<std::uint8_t> firmware;
  std::optional<std::uint32_t> device_id;
  bool error_reply;
};

class DecodeDeviceQuery : public testing::TestWithParam<IdCase> {};

TEST_P(DecodeDeviceQuery, Classifies) {
  const auto& c = GetParam();
  const DeviceTypeReply got = decode_device_query(c.reply);
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.model, c.model);
  EXPECT_EQ(got.firmware, c.firmware);
  EXPECT_EQ(got.device_id, c.device_id);
  EXPECT_EQ(got.error_reply, c.error_reply);
}

// BKTL counts only with a valid checksum, while BKGA is recognized without one. A 14-byte reply
// with model 9 is judged by its identity instead and reports neither model nor firmware.
INSTANTIATE_TEST_SUITE_P(
    Replies, DecodeDeviceQuery,
    testing::Values(
        IdCase{"v4_13_bytes", reply(13), 1, {}, {}, {}, false},
        IdCase{"v4_12_bytes_is_not_v4", reply(12), 0, {}, {}, {}, false},
        IdCase{"v5_model5", v5(5, 7), 2, 5, 7, {}, false},
        IdCase{"v5_model6", v5(6, 8), 3, 6, 8, {}, false},
        IdCase{"v5_other_model_falls_to_identity", with_identity(v5(9, 1), "BKS5"), 2, {}, {}, {}, false},
        IdCase{"tolva", checksummed(with_identity(reply(70), "BKTL")), 4, {}, {}, {}, false},
        IdCase{"tolva_bad_checksum", [] {
                 Bytes r = checksummed(with_identity(reply(70), "BKTL"));
                 // One flipped bit puts the sum off by one.
                 r[69] ^= 1;
                 return r;
               }(), 0, {}, {}, {}, false},
        IdCase{"bad_checksum_generic_gun_adapter", with_identity(reply(70), "BKGA"), 5, {}, {}, {}, false},
        IdCase{"checksummed_unknown_identity", checksummed(with_identity(reply(70), "XXXX")), 0, {}, {}, {}, false},
        IdCase{"long_v5_with_device_id", long_v5(0xC0FFEE01), 3, 6, 9, 0xC0FFEE01, false},
        IdCase{"long_v5_without_device_id", long_v5(std::nullopt), 3, 6, 9, {}, false},
        IdCase{"generic_bks5", with_identity(reply(20), "BKS5"), 2, {}, {}, {}, false},
        IdCase{"nine_bytes", reply(9), 0, {}, {}, {}, false},
        IdCase{"short_frame", reply(5), 0, {}, {}, {}, false},
        IdCase{"length_byte_mismatch", [] {
                 Bytes r = reply(13);
                 // 13 bytes would be kind 1, but the reply now claims 14.
                 r[0] = 14;
                 return r;
               }(), 0, {}, {}, {}, false},
        IdCase{"one_byte", Bytes{0x01}, 0, {}, {}, {}, false},
        IdCase{"error_reply", Bytes{0x02, 0xFF}, 0, {}, {}, {}, true},
        IdCase{"unexpected_code", reply(13, 0x55), 0, {}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeBootloaderStatus, ArchitectureAndVersion) {
  // The version is byte 2 and the architecture byte 7. The three-byte reply below also has a 3 in
  // byte 2, yet it must not be taken as a version.
  const auto full = decode_bootloader_status({0x08, 0xF0, 0x03, 0, 0, 0, 0, 0x1E});
  EXPECT_EQ(full.arch, 0x1E);
  EXPECT_EQ(full.version, 3);
  // Any answer means a bootloader; a short or foreign one carries no version.
  const auto short_reply = decode_bootloader_status({0x03, 0xF0, 0x03});
  EXPECT_EQ(short_reply.arch, 0);
  EXPECT_EQ(short_reply.version, std::nullopt);
  EXPECT_EQ(decode_bootloader_status({0x08, 0x55, 3, 0, 0, 0, 0, 9}).version, std::nullopt);
}

}  // namespace
}  // namespace bk
