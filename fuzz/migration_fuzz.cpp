// The earlier version's data folder: its settings, shooters, squads and cartridge files
// and one layout, written from the input (pieces separated by NUL bytes, which those text
// files never hold) into a folder that is then read as a migration reads it; and the
// text of its pointer file mapped to a folder.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common/message.h"
#include "document/migration.h"
#include "document/migration_folder.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const fs::path folder = bk::fuzz::scratch() / "V4Data";
  const auto files = bk::migration::source_files(folder);
  static const bool made = [&] {
    fs::create_directories(files.layouts);
    return true;
  }();
  (void)made;

  write(files.settings, input.piece('\0'));
  write(files.shooters, input.piece('\0'));
  write(files.squads, input.piece('\0'));
  write(files.cartridges, input.piece('\0'));
  write(files.layouts / "Ground 1.wdf", input.piece('\0'));
  const std::string_view pointer = input.piece('\0');

  if (const auto migration = bk::migration::check_migration(folder)) {
    FUZZ_CHECK(migration->is_object());
    (void)bk::Message::to_string(*migration);
  }
  const fs::path program_data = bk::fuzz::scratch() / "ProgramData";
  if (const auto mapped = bk::migration::mapped_windows_folder(program_data, pointer)) {
    // The mapped folder never leaves the folder it is mapped into.
    const auto relative = mapped->lexically_normal().lexically_relative(program_data);
    FUZZ_CHECK(!relative.empty() && relative != "." && *relative.begin() != "..");
  }
  return 0;
}
