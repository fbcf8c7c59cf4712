// The v5 ROM bootloader's framing and requests, and the partition offset rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simulator/programmer.h"
#include "simulator/rom_protocol.h"

namespace bk {
namespace {

using nlohmann::json;

// 0xC0 marks the ends of a frame, so inside one it is sent as DB DC, and the escape byte 0xDB
// itself as DB DD. Other bytes pass unchanged.
TEST(RomFraming, EscapingPutsBothSpecialBytesInPlace) {
  EXPECT_EQ(rom::escape(Bytes{0x01, 0xC0, 0x02, 0xDB, 0x03}), (Bytes{0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03}));
  EXPECT_EQ(rom::escape(Bytes{0x01, 0x02}), (Bytes{0x01, 0x02}));
  EXPECT_EQ(rom::unescape(Bytes{0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03}), (Bytes{0x01, 0xC0, 0x02, 0xDB, 0x03}));
  // An escape byte must be followed by DC or DD. A wrong follower here, and none at all in the
  // next check, make the whole input invalid instead of letting bytes through.
  EXPECT_EQ(rom::unescape(Bytes{0x01, 0xDB, 0x05}), std::nullopt);
  EXPECT_EQ(rom::unescape(Bytes{0x01, 0xDB}), std::nullopt);
}

// Numbers are little-endian: the size field is 04 00 and the address goes out as DB C0 00 40. The
// size counts the data before escaping, so it stays 4 although six bytes are sent.
TEST(RomFraming, CommandIsHeaderAndDataBetweenFrameEnds) {
  // A read of register 0x4000C0DB: both special bytes in the data are escaped.
  EXPECT_EQ(rom::read_reg_command(0x4000C0DB),
            (Bytes{0xC0, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDB, 0xDD, 0xDB, 0xDC, 0x00, 0x40, 0xC0}));
  const Bytes sync = rom::sync_command();
  // One frame end, the 8-byte header, 36 bytes of data and the closing frame end. None of them
  // needs escaping, so the frame is exactly 46 bytes.
  ASSERT_EQ(sync.size(), 1 + 8 + 36 + 1u);
  EXPECT_EQ(Bytes(sync.begin() + 1, sync.begin() + 13), (Bytes{0x00, 0x08, 36, 0, 0, 0, 0, 0, 0x07, 0x07, 0x12, 0x20}));
}

TEST(RomFraming, ExtractorTable) {
  // `reads` are fed one after the other, and `packets` is all that comes out over the whole
  // series, unescaped and without frame ends.
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> packets;
  };
  const Case cases[] = {
      {"one frame", {{0xC0, 0x01, 0x08, 0xC0}}, {{0x01, 0x08}}},
      {"split over two reads", {{0xC0, 0x01}, {0x08, 0x02, 0xC0}}, {{0x01, 0x08, 0x02}}},
      {"noise before the first frame end", {{0x55, 0x55, 0xC0, 0x01, 0xC0}}, {{0x01}}},
      {"adjacent frame ends give nothing", {{0xC0, 0xC0, 0xC0}}, {}},
      {"closing end opens the next", {{0xC0, 0x01, 0xC0, 0x02, 0xC0}}, {{0x01}, {0x02}}},
      {"escaped bytes", {{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}}, {{0x01, 0xC0, 0xDB}}},
      {"bad escape dropped, next kept", {{0xC0, 0x01, 0xDB, 0x07, 0xC0, 0x02, 0xC0}}, {{0x02}}},
      {"escape ending a frame dropped", {{0xC0, 0x01, 0xDB, 0xC0, 0x03, 0xC0}}, {{0x03}}},
      {"incomplete frame waits", {{0xC0, 0x01, 0x02}}, {}},
  };
  for (const auto& c : cases) {
    // The extractor keeps an unfinished frame between feeds, so each case needs a new one.
    rom::FrameExtractor extractor;
    std::vector<Bytes> packets;
    for (const auto& read : c.reads) {
      for (auto& packet : extractor.feed(read)) packets.push_back(std::move(packet));
    }
    EXPECT_EQ(packets, c.packets) << c.name;
  }
}

TEST(RomFraming, DataBlockChecksumAndResponseStatus) {
  EXPECT_EQ(rom::block_checksum(Bytes(1024, 0xFF)), 0xEF);
  EXPECT_EQ(rom::block_checksum(Bytes{0x01, 0x02}), 0xEF ^ 0x01 ^ 0x02);
  const Bytes block(1024, 0xFF);
  const Bytes frame = rom::flash_write_data(block, 3);
  const auto packet = rom::unescape(std::span(frame).subspan(1, frame.size() - 2));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ((*packet)[4], 0xEF);
  EXPECT_EQ(Bytes(packet->begin() + 8, packet->begin() + 16), (Bytes{0x00, 0x04, 0, 0, 3, 0, 0, 0}));
  EXPECT_TRUE(rom::succeeded(Bytes{0x01, 0x02, 0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00}));
  EXPECT_FALSE(rom::succeeded(Bytes{0x01, 0x02, 0x02, 0x00, 0, 0, 0, 0, 0x01, 0x05}));
  EXPECT_FALSE(rom::succeeded(Bytes{0x01, 0x02, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x00}));  // shorter than it says
  // The ESP32-S2 ROM's own form: four status bytes, the error in the second.
  EXPECT_TRUE(rom::succeeded(Bytes{0x01, 0x10, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(rom::succeeded(Bytes{0x01, 0x10, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0x05, 0x00, 0x00}));
  Bytes md5{0x01, 0x13, 0x24, 0x00, 0, 0, 0, 0};
  md5.insert(md5.end(), 32, '0');
  md5.insert(md5.end(), {0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(rom::succeeded(md5));
  md5[8 + 32] = 0x01;
  EXPECT_FALSE(rom::succeeded(md5)) << "the status follows the digest";
}

TEST(PartitionOffset, Rules) {
  const std::pair<json, std::optional<std::uint32_t>> accepted[] = {
      {{{"offset", "0x10000"}}, 65536u}, {{{"offset", "65536"}}, 65536u}, {{{"offset", 65536}}, 65536u},
      {{{"offset", -5}}, 0u},           {{{"offset", 1.5}}, 0u},          {{{"offset", "0x0x20"}}, 32u},
  };
  for (const auto& [partition, expected] : accepted) {
    const auto offset = Programmer::parse_offset(partition);
    ASSERT_TRUE(offset.has_value()) << partition;
    EXPECT_EQ(*offset, *expected) << partition;
  }
  const std::pair<json, const char*> refused[] = {
      {{{"offset", "0x"}}, "Error parsing offset value"},
      {{{"offset", "10k"}}, "Error parsing offset value"},
      {{{"offset", "4294967296"}}, "Error parsing offset value"},
      {{{"name", "app"}}, "Missing offset in JSON"},
      {{{"offset", json::array()}}, "Missing offset in JSON"},
  };
  for (const auto& [partition, error] : refused) {
    const auto offset = Programmer::parse_offset(partition);
    ASSERT_FALSE(offset.has_value()) << partition;
    EXPECT_EQ(offset.error().kind, ProgramFailure::Kind::BadOffset) << partition;
    EXPECT_EQ(offset.error().detail, error) << partition;
  }
}

}  // namespace
}  // namespace bk
