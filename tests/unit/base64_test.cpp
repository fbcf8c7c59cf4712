/*
 * Checks the Base64 decoder against fixed vectors and malformed input, then checks both directions
 * against OpenSSL as an independent reference. The last test covers data URLs, where each way to
 * fail has its own error kind.
 */
#include "common/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each letter carries six bits. For "Zm8=" the values 25, 38 and 60 give 011001 100110 111100,
// which regroup to 0x66 and 0x6F ("fo") with two zero bits left over.
TEST(Base64, DecodesCanonicalInput) {
  const struct {
    std::string_view text;
    Bytes expected;
  } cases[] = {
      {"", {}},
      {"Zg==", bytes_of("f")},
      {"Zm8=", bytes_of("fo")},
      {"Zm9v", bytes_of("foo")},
      {"Zm9vYg==", bytes_of("foob")},
      {"Zm9vYmFy", bytes_of("foobar")},
      {"AP8=", {0x00, 0xFF}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = bk::base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

// In "Zh==" the h is 33, 100001 in binary. Only its top two bits belong to the byte, and the other
// four must be zero, as they are for the g (32) in "Zg==".
TEST(Base64, RejectsEverythingElse) {
  for (const std::string_view text : {
           "Zg",        // padding missing
           "Zg=",       // length not a multiple of four
           "Z===",      // too much padding
           "Zg=a",      // padding inside
           "=Zg=",      // padding first
           "Zm9v====",  // a whole group of padding
           "Zh==",      // bits left over before the padding
           "Zm9=",      // the same with one "="
           "Zm9-",      // URL-safe alphabet
           "Zm9_",
           "Zm\n9",     // whitespace
           "Zm 9",
           "Zm9\xC3",   // not ASCII
       }) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto decoded = bk::base64_decode(text);
    EXPECT_FALSE(decoded.has_value());
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

TEST(Base64, DecodesWhatOpenSslEncodes) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    SCOPED_TRACE(length);
    Bytes data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends but does not count. For 4 bytes that is 4 * 2 + 1 = 9, and the
    // resize below trims it to 8.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        data.data(), static_cast<int>(data.size()));
    encoded.resize(static_cast<std::size_t>(written));
    const auto decoded = bk::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, data);
    // And our encoder writes what OpenSSL writes.
    EXPECT_EQ(bk::base64_encode(data), encoded);
  }
}

TEST(DataUrl, TheBase64AfterTheFirstComma) {
  EXPECT_EQ(bk::decode_data_url("data:application/octet-stream;base64,AAE="), (Bytes{0x00, 0x01}));
  EXPECT_EQ(bk::decode_data_url("data:,"), Bytes{});
  EXPECT_EQ(bk::decode_data_url("AAE=").error().kind, bk::DataUrlError::Kind::MissingPrefix);
  EXPECT_EQ(bk::decode_data_url("data:AAE=").error().kind, bk::DataUrlError::Kind::MissingComma);
  // Splitting at the first comma leaves "AA,E=", whose own comma is outside the alphabet.
  const auto bad = bk::decode_data_url("data:x,AA,E=");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, bk::DataUrlError::Kind::BadBase64);
  EXPECT_FALSE(bad.error().detail.empty());
}

}  // namespace
