// The emulator's control lines for trying a programmer, as parsed into commands. The
// lines it refuses are tried against the running emulator (headsim_test).
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "control.h"

namespace bk::headsim {
namespace {

TEST(HeadsimControl, MaintenanceLinesParseIntoTheirCommands) {
  const std::vector<std::pair<const char*, ControlCommand>> cases = {
      {"fail-page 8F 0x1080", FailPageCommand{0x8F, 0x1080}},
      {"fail-page 0x80 53248", FailPageCommand{0x80, 0xD000}},
      {"fail-page 8e 0xFFFF", FailPageCommand{0x8E, 0xFFFF}},
      {"  fail-page   8F   0  ", FailPageCommand{0x8F, 0}},
      {"mute-page 80 0xD080", MutePageCommand{0x80, 0xD080}},
      {"corrupt-page 8F 4096", CorruptPageCommand{0x8F, 0x1000}},
      {"corrupt-page 66 0x10", CorruptPageCommand{0x66, 0x10}},
      {"faults clear", ClearFaultsCommand{}},
      {"bootloader on", BootloaderCommand{true}},
      {"bootloader off", BootloaderCommand{false}},
      {"dump firmware 0x1000 128", DumpCommand{Memory::Firmware, 0x1000, 128}},
      {"dump flash 53248 1", DumpCommand{Memory::Flash, 0xD000, 1}},
      {"dump eeprom 0 4096", DumpCommand{Memory::Eeprom, 0, 4096}},
      {"dump imager1 0x800 16", DumpCommand{Memory::Imager1Flash, 0x800, 16}},
      {"dump imager2 0xFFFF 2", DumpCommand{Memory::Imager2Flash, 0xFFFF, 2}},
      {"dump imager-eeprom1 0 16", DumpCommand{Memory::Imager1Eeprom, 0, 16}},
      {"dump imager-eeprom2 11 2", DumpCommand{Memory::Imager2Eeprom, 11, 2}},
      {"rom on", RomModeCommand{true}},
      {"rom off", RomModeCommand{false}},
      {"rom corrupt-block 3", RomCorruptBlockCommand{3}},
      {"rom corrupt-block 0x10", RomCorruptBlockCommand{16}},
      {"rom drop 03", RomDropCommand{0x03}},
      {"rom drop 0x13", RomDropCommand{0x13}},
      {"rom drop a", RomDropCommand{0x0A}},
      {"rom silent on", RomSilentCommand{true}},
      {"rom silent off", RomSilentCommand{false}},
      {"rom compressed off", RomCompressedCommand{false}},
      {"rom compressed on", RomCompressedCommand{true}},
      {"rom erase-time 24000", RomEraseTimeCommand{std::chrono::milliseconds(24000)}},
      {"rom erase-time 0", RomEraseTimeCommand{std::chrono::milliseconds(0)}},
      {"rom md5 0x10000 1025", RomMd5Command{0x10000, 1025}},
      {"rom md5 0 4194304", RomMd5Command{0, 0x400000}},
      {"rom md5 0x400000 0", RomMd5Command{0x400000, 0}},
      {"  rom   state ", RomStateCommand{}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    const auto parsed = parse_control_line(line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->index(), expected.index());
    std::visit(
        [&](const auto& want) {
          using Command = std::decay_t<decltype(want)>;
          if constexpr (std::equality_comparable<Command>) {
            EXPECT_TRUE(std::get<Command>(*parsed) == want);
          } else {
            ADD_FAILURE() << "the table holds a command without a comparison";
          }
        },
        expected);
  }
}

TEST(HeadsimControl, MalformedRomLinesAreRefused) {
  for (const char* line :
       {"rom", "rom maybe", "rom on off", "rom silent", "rom silent yes", "rom compressed", "rom compressed on 1",
        "rom corrupt-block", "rom corrupt-block -1", "rom corrupt-block x", "rom corrupt-block 1 2",
        "rom corrupt-block 0x100000000", "rom drop", "rom drop 113", "rom drop zz", "rom drop 03 04", "rom md5",
        "rom md5 0", "rom md5 0 4194305", "rom md5 0x3FFFFF 2", "rom md5 -1 4", "rom md5 0 16 1", "rom state now",
        "rom erase-time", "rom erase-time -5", "rom erase-time 600001", "rom erase-time 10 ms"}) {
    SCOPED_TRACE(line);
    const auto parsed = parse_control_line(line);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("rom ")) << parsed.error();
  }
}

}  // namespace
}  // namespace bk::headsim
