// HEX text into page frames, the bootloader's page information, the EEPROM checksum
// position, firmware data URLs and the names of cloned calibration files.
#include <gtest/gtest.h>

#include "intel_hex.h"
#include "temp_dir.h"
#include "simulator/firmware_pages.h"
#include "simulator/maintenance_files.h"

namespace bk {
namespace {

// Leaving out the type gives type 0, a data record. Types 2 and 4 are passed only where a test
// wants the record refused.
std::string record(std::uint16_t address, const Bytes& data, std::uint8_t type = 0) {
  return test::hex_record(address, data, type);
}
const std::string& kEnd = test::kHexEnd;

std::vector<std::string> lines_of(const std::string& text) {
  // The text passes the same check as in production before pages are built, so a mistyped fixture
  // shows up as a failed check with its message. EXPECT does not stop the test, so value_or hands
  // back an empty list and the caller's own size assertion then fails. The error is streamed only
  // when the check fails, which matters because error() may not be called on a result that holds a
  // value.
  auto lines = checked_hex_lines(text);
  EXPECT_TRUE(lines.has_value()) << lines.error();
  return lines.value_or(std::vector<std::string>{});
}

TEST(PageBuilder, RecordLandsAtItsOffsetInTheFirstPage) {
  // Pins the helper's checksum against a literal: the bytes 04, 00, 10, 00, 01, 02, 03 and 04 add
  // up to 0x1E, and the two's complement of that is 0xE2.
  ASSERT_EQ(record(0x0010, {1, 2, 3, 4}), ":0400100001020304E2");
  const auto pages = build_page_vector(lines_of(record(0x0010, {1, 2, 3, 4}) + "\n" + kEnd + "\n"),
                                       0x8F, 0xF000, 128);
  ASSERT_EQ(pages.size(), 1u);
  // A frame is four header bytes and then the page data, so a 128-byte page makes 132 bytes, and
  // the first byte, 0x84, is that total. The second is the code given to the builder. Bytes 2 and
  // 3 stay zero because the page starts at address 0, and data bytes that no record covers are
  // zero too, not 0xFF.
  Bytes expected(132, 0);
  expected[0] = 0x84;
  expected[1] = 0x8F;
  expected[4 + 16] = 1;
  expected[4 + 17] = 2;
  expected[4 + 18] = 3;
  expected[4 + 19] = 4;
  EXPECT_EQ(pages[0], expected);
}

TEST(PageBuilder, StraddlingRecordSplitsAndUntouchedPagesAreNotBuilt) {
  // 0x0E-0x11 crosses the 16-byte boundary; 0x40 leaves 0x20 and 0x30 untouched.
  const std::string text = record(0x000E, {0xAA, 0xBB, 0xCC, 0xDD}) + "\r\n" +
                           record(0x0040, {0x11}) + "\r\n" + kEnd + "\r\n";
  // With 16-byte pages the first record puts 0x0E and 0x0F at the end of page 0x00, and 0x10 and
  // 0x11 at the start of page 0x10. The frames come in address order, each 16 + 4 = 20 bytes long,
  // and the CR LF line ends do not disturb the parsing.
  const auto pages = build_page_vector(lines_of(text), 0x8E, 2048, 16);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(page_address(pages[0]), 0x00);
  EXPECT_EQ(page_address(pages[1]), 0x10);
  EXPECT_EQ(page_address(pages[2]), 0x40);
  EXPECT_EQ(pages[0][0], 20);
  EXPECT_EQ(pages[0][4 + 14], 0xAA);
  EXPECT_EQ(pages[0][4 + 15], 0xBB);
  EXPECT_EQ(pages[1][4 + 0], 0xCC);
  EXPECT_EQ(pages[1][4 + 1], 0xDD);
  EXPECT_EQ(pages[2][4], 0x11);
}

TEST(PageBuilder, PagesStopBelowTheEndAddress) {
  const std::string text = record(0x0000, {1}) + "\n" + record(0x1000, {2}) + "\n";
  // The end address is exclusive: with end 0x1000 the page at 0x1000 is left out, while 0x1080,
  // one page of 128 bytes further, lets it in. An end of 0 builds nothing. The text has no end
  // record, so the builder does not depend on one.
  EXPECT_EQ(build_page_vector(lines_of(text), 0x8F, 0x1000, 128).size(), 1u);
  EXPECT_EQ(build_page_vector(lines_of(text), 0x8F, 0x1080, 128).size(), 2u);
  EXPECT_TRUE(build_page_vector(lines_of(text), 0x8F, 0, 128).empty());
}

// What the burn refuses before the head is touched: no data at all, or data the page
// builder would drop because it lies at or past the end.
TEST(HexCheck, DataRecordsAndTheirEnd) {
  struct Case {
    std::string text;
    bool holds_data;
    std::optional<std::string> past_0x1000;
  };
  const std::vector<Case> cases = {
      {"hello\n", false, std::nullopt},
      {kEnd + "\n", false, std::nullopt},
      {record(0x0FFC, {1, 2, 3, 4}), true, std::nullopt},  // ends exactly at the end
      {record(0x0FFD, {1, 2, 3, 4}), true, "the record at 0x0FFD (4 bytes) reaches past 0x1000"},
      {record(0x0000, {1}) + "\n" + record(0x2000, {2}), true,
       "the record at 0x2000 (1 bytes) reaches past 0x1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lines = lines_of(c.text);
    EXPECT_EQ(holds_data_records(lines), c.holds_data);
    EXPECT_EQ(record_past(lines, 0x1000), c.past_0x1000);
  }
}

TEST(HexCheck, RefusesDamagedRecordsAndRecordsThatAreNotData) {
  struct Case {
    std::string text;
    std::string fault;  // part of the error; empty: accepted
  };
  const std::string good = record(0x0010, {1, 2, 3, 4});
  std::string bad_sum = good;
  // Changes the final digit of the checksum, so E2 becomes E3 and the data stays intact.
  bad_sum.back() = '3';
  // The announced length is compared with what is left after four leading bytes and one checksum
  // byte. ":0400100001020304" holds eight bytes, so its last 04 counts as the checksum and only
  // three data bytes remain. With E2FF at the end there are ten bytes, which leaves five.
  // ":040010" is too short for even those five fixed bytes. Line numbers in the errors start at 1.
  const Case cases[] = {
      {good + "\n" + kEnd, ""},
      {"; a comment line\n" + good, ""},
      {bad_sum, "line 1: checksum E3, expected E2"},
      {good + "\n" + record(0, {0x10, 0x00}, 4), "line 2: record type 04"},
      {record(0, {0x10, 0x00}, 2), "record type 02"},
      {":0400100001020304", "4 data bytes announced, 3 present"},
      {":040010", "not a whole record"},
      {":0400100001020304E2FF", "4 data bytes announced, 5 present"},
      {":04001000010203G4E2", "not hexadecimal"},
  };
  for (const auto& c : cases) {
    const auto lines = checked_hex_lines(c.text);
    if (c.fault.empty()) {
      EXPECT_TRUE(lines.has_value()) << c.text << ": " << lines.error();
    } else {
      // Must be an ASSERT, since error() below may only be called once the result is known to hold
      // an error.
      ASSERT_FALSE(lines.has_value()) << c.text;
      EXPECT_NE(lines.error().find(c.fault), std::string::npos) << lines.error();
    }
  }
}

TEST(BootloaderInfo, BothReplyFormsAndAnythingElse) {
  struct Case {
    Bytes reply;
    BootloaderInfo expected;
  };
  // In the long form bytes 4 and 5 are a low-byte-first address, so 00 10 reads as 0x1000, and
  // byte 6 is the high byte of the end, so F0 gives 0xF000. In the short form byte 4 is that high
  // byte, so 70 gives 0x7000 and the middle value stays 0. An error reply, or a second byte other
  // than 0xF0, falls back to 128 with both addresses 0.
  const Case cases[] = {
      {{0x08, 0xF0, 0x03, 0x80, 0x00, 0x10, 0xF0, 0x67}, {0x80, 0x1000, 0xF000}},
      {{0x05, 0xF0, 0x03, 0x80, 0x70}, {0x80, 0, 0x7000}},
      // Length 8 with an end byte at 4: the short meaning.
      {{0x08, 0xF0, 0x03, 0x40, 0x70, 0x10, 0xF0, 0x67}, {0x40, 0, 0x7000}},
      {{0x02, 0xFF}, {128, 0, 0}},
      {{0x05, 0x44, 0x03, 0x80, 0x70}, {128, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_bootloader_info(c.reply), c.expected);
}

TEST(EepromChecksum, PositionFollowsTheUnitType) {
  // Positions count from zero, so 255 is the last byte of a 256-byte span and 511 the last of a
  // 512-byte one. The type is a plain number: 'B' goes in as its character code.
  EXPECT_EQ(eeprom_checksum_position(5), 255u);
  EXPECT_EQ(eeprom_checksum_position(6), 255u);
  EXPECT_EQ(eeprom_checksum_position(4), 511u);
  EXPECT_EQ(eeprom_checksum_position('B'), 511u);
}

TEST(FirmwareDataUrl, PrefixesAndDecoding) {
  // "Hi!" in Base64 is "SGkh".
  const auto short_form = decode_firmware_data_url("data:;base64,SGkh");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(*short_form, (Bytes{'H', 'i', '!'}));
  const auto plain_form = decode_firmware_data_url("data:text/plain;base64,SGkh");
  ASSERT_TRUE(plain_form.has_value());
  EXPECT_EQ(*plain_form, (Bytes{'H', 'i', '!'}));
  // Every occurrence of the prefix goes, as pages that were joined carry it again.
  const auto joined = decode_firmware_data_url("data:;base64,SGkh" "data:;base64,SGkh");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->size(), 6u);

  using Kind = FirmwareUrlError::Kind;
  // The kind tells a missing prefix from a damaged payload. Valid Base64 without a prefix is still
  // NotBase64Url, and so is a prefix that lacks its closing comma, while '$' after a good prefix
  // is BadBase64.
  const std::pair<const char*, Kind> refused[] = {
      {"data:;base64", Kind::NotBase64Url},  // 12 characters: too short for the prefix
      {"SGkhSGkhSGkhSGkh", Kind::NotBase64Url},
      {"data:text/plain;base64", Kind::NotBase64Url},
      {"data:;base64,S$kh", Kind::BadBase64},
  };
  for (const auto& [text, kind] : refused) {
    const auto decoded = decode_firmware_data_url(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().kind, kind) << text;
  }
}

TEST(CloneNames, AutoPrefersTheHeadsOwnFileThenTheLowestNumber) {
  const std::vector<std::string> entries{"BK900.bkf", "notes.txt", "BK12.bkf", "BK0.bkf", "BK77.dh1",
                                         "bkagent.log"};
  // The head's own number wins even though BK12 is lower. Without a match, or without a serial,
  // the lowest number is taken, but 0 never counts: a folder with only BK0.bkf gives no name at
  // all.
  EXPECT_EQ(auto_clone_base(entries, 900u), "BK900");
  EXPECT_EQ(auto_clone_base(entries, 5u), "BK12");
  EXPECT_EQ(auto_clone_base(entries, std::nullopt), "BK12");
  EXPECT_EQ(auto_clone_base({"readme", "BK0.bkf"}, 1u), std::nullopt);
  EXPECT_EQ(clone_serial_of("BK12345.bkf"), 12345u);
  EXPECT_EQ(clone_serial_of("BK12345"), 12345u);
  EXPECT_EQ(clone_serial_of("BK-3.bkf"), std::nullopt);
}

TEST(CloneNames, GivenNamesStayInsideTheDataFolder) {
  EXPECT_EQ(clone_base_name("12345"), "BK12345");
  EXPECT_EQ(clone_base_name("BK7"), "BK7");
  // The view with the embedded NUL needs its explicit length. Built from the literal alone it
  // would end at the NUL and test just "x".
  for (const std::string_view refused : {std::string_view("../x"), std::string_view("a/b"), std::string_view("BK/../../etc"), std::string_view("x\0y", 3), std::string_view("..\\x")}) {
    EXPECT_EQ(clone_base_name(refused), std::nullopt) << refused;
  }
}

TEST(FirmwarePath, ModelFolderAndVersionedFile) {
  // The flag outranks the unit type: type 4 is "tolva" with it and "brask" without it.
  EXPECT_EQ(firmware_model_name(true, 4), "tolva");
  EXPECT_EQ(firmware_model_name(false, 'B'), "brask4mk2");
  EXPECT_EQ(firmware_model_name(false, 4), "brask");
  EXPECT_EQ(firmware_path("/ui", "brask", std::string_view("1.2")), std::filesystem::path("/ui/firmware/brask/brask-1.2.hex"));
  EXPECT_EQ(firmware_path("/ui", "brask", std::nullopt), std::filesystem::path("/ui/firmware/brask"));
  // Model and version both become parts of a path, so a separator or ".." in either one refuses
  // the whole path, while the single dot in "1.2" is accepted.
  EXPECT_EQ(firmware_path("/ui", "../etc", std::nullopt), std::nullopt);
  EXPECT_EQ(firmware_path("/ui", "brask", std::string_view("1/../../x")), std::nullopt);
  EXPECT_EQ(firmware_path("/ui", "brask", std::string_view("..")), std::nullopt);
}

TEST(Brask5Manifest, NewestVersionAndFilesBesideIt) {
  test::TempDir ui;
  const auto folder = ui.path() / "firmware" / "brask5";
  // Chosen so that text order gives the wrong answer: as text 1.9.0 sorts above 1.10.10, but
  // compared by number 10 beats 9, and then 10 beats 2.
  for (const char* version : {"1.9.0", "1.10.2", "1.10.10", "2.0-beta"}) {
    std::filesystem::create_directories(folder / version);
    test::write_file(folder / version / "manifest.json", R"({"partitions": [{"name": "app", "offset": "0x10000", "file": "app.bin"}]})");
  }
  std::filesystem::create_directories(folder / "9.9.9");  // no manifest: not a version
  EXPECT_EQ(find_brask5_manifest(ui.path(), std::nullopt), folder / "2.0-beta" / "manifest.json");
  std::filesystem::remove_all(folder / "2.0-beta");
  EXPECT_EQ(find_brask5_manifest(ui.path(), std::nullopt), folder / "1.10.10" / "manifest.json");
  EXPECT_EQ(find_brask5_manifest(ui.path(), std::string_view("1.9.0")), folder / "1.9.0" / "manifest.json");
  // A version that was asked for and is not there gives nothing; it does not fall back to the
  // newest.
  EXPECT_EQ(find_brask5_manifest(ui.path(), std::string_view("3.0")), std::nullopt);
  // This path would resolve to an existing manifest, so it is the form of the name that refuses
  // it, not a missing file.
  EXPECT_EQ(find_brask5_manifest(ui.path(), std::string_view("../brask5/1.9.0")), std::nullopt);

  const auto config = brask5_partitions(folder / "1.9.0" / "manifest.json");
  ASSERT_TRUE(config.has_value()) << config.error();
  // The file name is returned as a full path beside the manifest, while the offset keeps its text
  // form.
  EXPECT_EQ((*config)["partitions"][0]["file"], (folder / "1.9.0" / "app.bin").string());
  EXPECT_EQ((*config)["partitions"][0]["offset"], "0x10000");

  // Overwrites the 1.9.0 manifest, so this has to come after the checks on the good one. An
  // absolute name needs its own case, because joining one to a folder with std::filesystem drops
  // the folder.
  for (const char* file : {"../app.bin", "/etc/passwd", ".."}) {
    test::write_file(folder / "1.9.0" / "manifest.json",
                     std::string(R"({"partitions": [{"offset": 0, "file": ")") + file + R"("}]})");
    EXPECT_FALSE(brask5_partitions(folder / "1.9.0" / "manifest.json").has_value()) << file;
  }
  test::write_file(folder / "1.9.0" / "manifest.json", "{not json");
  EXPECT_FALSE(brask5_partitions(folder / "1.9.0" / "manifest.json").has_value());
}

}  // namespace
}  // namespace bk
