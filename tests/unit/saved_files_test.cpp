// The backups bring-up keeps: never an empty or broken one, a broken one is replaced by
// a good one, a good first one is never replaced.
#include "simulator/saved_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "temp_dir.h"

namespace bk {
namespace {

using namespace std::string_view_literals;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<Bytes> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SavedFiles, OnlyAGoodCopyIsKeptAndAGoodFirstOneStays) {
  const Bytes good_flash = text("BKC\0calibration"sv);
  const Bytes other_flash = text("BKC\0another head"sv);
  const Bytes good_imager = text("BKI\0imager one"sv);
  const Bytes eeprom_512(512, 0x11);
  struct Case {
    const char* name;
    BackupKind kind;
    std::optional<Bytes> existing;  // none: no file yet
    Bytes content;
    std::optional<Bytes> after;     // none: still no file
  } cases[] = {
      {"an uncalibrated head's empty flash file", BackupKind::FlashFile, std::nullopt, {}, std::nullopt},
      {"flash bytes without the signature", BackupKind::FlashFile, std::nullopt, text("\xFF\xFF\xFF\xFF"sv), std::nullopt},
      {"a first good flash file", BackupKind::FlashFile, std::nullopt, good_flash, good_flash},
      {"a good first copy stays", BackupKind::FlashFile, good_flash, other_flash, good_flash},
      {"an empty copy is replaced", BackupKind::FlashFile, Bytes{}, good_flash, good_flash},
      {"a broken copy is replaced", BackupKind::FlashFile, text("garbage"sv), good_flash, good_flash},
      {"a broken copy is not replaced by a broken one", BackupKind::FlashFile, text("garbage"sv), Bytes{}, text("garbage"sv)},
      {"an imager file needs BKI", BackupKind::ImagerFile, std::nullopt, good_flash, std::nullopt},
      {"a good imager file", BackupKind::ImagerFile, std::nullopt, good_imager, good_imager},
      {"a whole EEPROM, whatever its checksum", BackupKind::EepromImage, std::nullopt, eeprom_512, eeprom_512},
      {"a part of an EEPROM", BackupKind::EepromImage, std::nullopt, Bytes(100, 0x11), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir folder;
    const auto path = folder / "BK1.bkf";
    if (c.existing) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(c.existing->data()), static_cast<std::streamsize>(c.existing->size()));
    }
    save_once(path, c.content, c.kind, "backup");
    EXPECT_EQ(read(path), c.after);
  }
}

}  // namespace
}  // namespace bk
